# The merge benchmark runs our tool-box driver as a child process beside qpdf and pdfunite.
add_dependencies(${VELMOR_BENCH_TARGET} ovpdf-toolbox)
target_compile_definitions(${VELMOR_BENCH_TARGET} PRIVATE OVPDF_TOOLBOX_EXE="$<TARGET_FILE:ovpdf-toolbox>")
