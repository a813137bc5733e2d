# Emulator + buffer throughput, with libvterm on the same streams for comparison
# (libvterm is linked by this benchmark only).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(VTERM QUIET IMPORTED_TARGET vterm)
endif()
pellix_bench(terminal_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/terminal_bench.cpp LIBS pellix_terminal)
if(VTERM_FOUND)
  target_link_libraries(terminal_bench PRIVATE PkgConfig::VTERM)
  target_compile_definitions(terminal_bench PRIVATE PELLIX_HAVE_LIBVTERM=1)
endif()
