# The comic converter's worker case also runs under ThreadSanitizer.
velmor_stress_test(tsan.ComicParallel "ComicConverter.ParallelDecodingMakesTheSerialDocument" convert/ComicConverterTest.cpp)
