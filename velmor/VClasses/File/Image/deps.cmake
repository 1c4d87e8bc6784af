# Fuzz builds: the AV1 decoder's sample stages (intra prediction, dequantisation and inverse
# transforms, the loop filter, CDEF, loop restoration, super-resolution, the conversion to RGBA)
# keep their edge coverage but lose the comparison tracing of libFuzzer. Their compares are
# clamps and filter thresholds on sample values, which say nothing of the input's structure, and
# tracing them took about two thirds of each run of the AV1 and AVIF targets. ASan and UBSan
# still cover them. The coefficient loop and the symbol decoder's out-of-line readers go the same
# way: their compares are on arithmetic-decoded values and CDF bounds, which no input byte holds
# as such, and they were a sixth of each AVIF run. The parsers (headers, OBUs, modes, partitions)
# keep full tracing.
if(VELMOR_FUZZ)
    set(av1_sample_stages Cdef Coeffs InverseTransform LoopFilter LoopRestoration PredictIntra Reconstruct
        SymbolDecoder Superres ToRgba)
    foreach(stage ${av1_sample_stages})
        set_source_files_properties(${VELMOR_ROOT}/velmor/VClasses/File/Image/Av1/VAv1${stage}.cpp
            PROPERTIES COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
    endforeach()
endif()
