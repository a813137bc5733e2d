pellix_bench(bench_kermit SOURCES kermit_bench.cpp)
add_dependencies(bench_kermit pellix-cli)
target_compile_definitions(bench_kermit PRIVATE PELLIX_CLI="$<TARGET_FILE:pellix-cli>")
