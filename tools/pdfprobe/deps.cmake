# pdfprobe runs as a short child process in tests and benchmarks (one "session" per document), so
# its start-up counts on every call. Optimised builds link the C++ runtime and the number parser in:
# the dynamic loader then maps and relocates the C library alone, which saves several milliseconds
# per start. Sanitizer builds keep the shared runtime the sanitizers expect.
if(NOT VELMOR_SAN_FLAGS)
    target_link_options(${VELMOR_TARGET} PRIVATE -static-libstdc++ -static-libgcc)
    find_library(VELMOR_DOUBLE_CONVERSION_ARCHIVE NAMES libdouble-conversion.a)
    if(VELMOR_DOUBLE_CONVERSION_ARCHIVE)
        # Named before the shared library that velmor_base brings, so the archive resolves the
        # symbols and the shared one is dropped as unneeded.
        target_link_libraries(${VELMOR_TARGET} PRIVATE ${VELMOR_DOUBLE_CONVERSION_ARCHIVE})
    endif()
endif()
