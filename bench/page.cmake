# The page benchmarks (BenchPage.cpp) run the scripts in bench/page against the bridge host and
# the program (app.cmake builds ovpdf with the benchmark and names it).
add_dependencies(${VELMOR_BENCH_TARGET} ovpdf-bridge-host)
target_compile_definitions(${VELMOR_BENCH_TARGET} PRIVATE
    OVPDF_BRIDGE_HOST_PROGRAM="$<TARGET_FILE:ovpdf-bridge-host>" VELMOR_SHARED_DIR_PATH="${VELMOR_SHARED_DIR}")
