# The deflate stream's worker cases also run under ThreadSanitizer.
velmor_stress_test(tsan.DeflateStream "DeflateStream.*" DeflateStreamTest.cpp)
