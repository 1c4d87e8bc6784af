# The PNG encoder's stripe threads, with several encodes at once, also run under ThreadSanitizer.
velmor_stress_test(tsan.PngStripes "PngStripes.*" PngTest.cpp PngReference.cpp)
