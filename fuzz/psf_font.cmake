pellix_fuzz(psf_font LIBS pellix_terminal)
