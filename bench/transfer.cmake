pellix_bench(bench_transfer SOURCES transfer_bench.cpp)
add_dependencies(bench_transfer pellix-cli noisy_relay)
target_compile_definitions(bench_transfer PRIVATE PELLIX_CLI="$<TARGET_FILE:pellix-cli>"
  NOISY_RELAY="$<TARGET_FILE:noisy_relay>")
