pellix_bench(lights_bench SOURCES lights_bench.cpp LIBS pellix_lights)
