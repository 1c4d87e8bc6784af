# The thread stress cases and the logger's asynchronous writer also run under ThreadSanitizer.
velmor_stress_test(tsan.ThreadStress "ThreadStress.*:Log.Async*" ThreadStressTest.cpp LogTest.cpp)
