pellix_fuzz(bplus_packet LIBS pellix_protocols)
