# The page import on several threads, under ThreadSanitizer in that configuration.
velmor_stress_test(tsan.PdfThreadedImport "PdfThreadedImportStress.*" ThreadedImportTest.cpp)
