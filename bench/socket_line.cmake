pellix_bench(socket_line_bench SOURCES socket_line.cpp LIBS pellix_comm)
