if(PELLIX_FUZZ)
  # The terminal's own sources are compiled into the target so the fuzzer sees
  # their coverage and the sanitizers check them, not only the driver. All of
  # them, so a part the buffer comes to use is never missing at link time.
  pellix_fuzz(terminal LIBS pellix_comm)
  get_target_property(terminal_sources pellix_terminal SOURCES)
  target_sources(fuzz_terminal PRIVATE ${terminal_sources})
else()
  pellix_fuzz(terminal LIBS pellix_terminal)
endif()
