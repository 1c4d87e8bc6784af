# The document-open benchmark runs pdfprobe's scripted session as a child process, as the peers run.
add_dependencies(${VELMOR_BENCH_TARGET} pdfprobe)
target_compile_definitions(${VELMOR_BENCH_TARGET} PRIVATE VELMOR_BENCH_PDFPROBE="$<TARGET_FILE:pdfprobe>")
