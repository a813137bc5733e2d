if(PELLIX_FUZZ)
  # The buffer and parser are compiled into the target so the fuzzer sees their
  # coverage and the sanitizers check them, not only the driver.
  pellix_fuzz(terminal LIBS pellix_comm)
  target_sources(fuzz_terminal PRIVATE
    ${PROJECT_SOURCE_DIR}/src/terminal/buffer.cpp
    ${PROJECT_SOURCE_DIR}/src/terminal/emulator.cpp)
else()
  pellix_fuzz(terminal LIBS pellix_terminal)
endif()
