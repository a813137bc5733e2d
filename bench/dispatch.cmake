pellix_bench(dispatch_bench SOURCES dispatch.cpp LIBS pellix_comm)
