# The reader's start-up and idle cost against evince: the benchmark starts the programs, so they
# are built with it and their paths compiled in.
add_dependencies(${VELMOR_BENCH_TARGET} ovpdf pdfprobe)
target_compile_definitions(${VELMOR_BENCH_TARGET} PRIVATE OVPDF_PROGRAM="$<TARGET_FILE:ovpdf>"
                                                          PDFPROBE_PROGRAM="$<TARGET_FILE:pdfprobe>")
# The start-up benchmark reads the window's pixels from the X server (libX11, benchmark only).
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE X11)
