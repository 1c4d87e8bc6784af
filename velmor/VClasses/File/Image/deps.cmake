# Fuzz builds: the AV1 decoder's sample stages (intra prediction, dequantisation and inverse
# transforms, the loop filter, CDEF, loop restoration, super-resolution, the conversion to RGBA)
# keep their edge coverage but lose the comparison tracing of libFuzzer. Their compares are
# clamps and filter thresholds on sample values, which say nothing of the input's structure, and
# tracing them took about two thirds of each run of the AV1 and AVIF targets. ASan and UBSan
# still cover them; the parsers (headers, symbols, modes, coefficients) keep full tracing.
if(VELMOR_FUZZ)
    set(av1_sample_stages Cdef InverseTransform LoopFilter LoopRestoration PredictIntra Reconstruct Superres ToRgba)
    foreach(stage ${av1_sample_stages})
        set_source_files_properties(${VELMOR_ROOT}/velmor/VClasses/File/Image/Av1/VAv1${stage}.cpp
            PROPERTIES COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
    endforeach()
endif()
