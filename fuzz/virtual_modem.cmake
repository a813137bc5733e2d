pellix_fuzz(virtual_modem LIBS pellix_modem)
