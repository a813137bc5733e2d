# Needs the host simulator of the test tree.
if(TARGET bplus_host)
  pellix_bench(bench_bplus SOURCES bplus_bench.cpp)
  add_dependencies(bench_bplus pellix-cli bplus_host)
  target_compile_definitions(bench_bplus PRIVATE PELLIX_CLI="$<TARGET_FILE:pellix-cli>"
    BPLUS_HOST="$<TARGET_FILE:bplus_host>")
endif()
