# A timing program (its own main), run by hand: build/bench/bench_xymodem
add_executable(bench_xymodem xymodem_bench.cpp)
add_dependencies(benchmarks bench_xymodem)
add_dependencies(bench_xymodem pellix-cli)
target_compile_definitions(bench_xymodem PRIVATE PELLIX_CLI="$<TARGET_FILE:pellix-cli>")
