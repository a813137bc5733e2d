# The terminal window under a full-speed loopback stream (offscreen Qt).
if(PELLIX_GUI AND TARGET pellix_app)
  pellix_bench(app_terminal_bench SOURCES app_terminal_bench.cpp LIBS pellix_app)
endif()
