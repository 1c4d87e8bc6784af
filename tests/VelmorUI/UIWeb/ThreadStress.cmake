# The thread cases of the web shell and the UI language also run under ThreadSanitizer.
velmor_stress_test(tsan.WebShellThreads "WebShellThreads.*:I18nThreads.*" WebShellThreadsTest.cpp I18nTest.cpp)
