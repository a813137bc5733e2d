pellix_fuzz(telnet_filter LIBS pellix_comm)
