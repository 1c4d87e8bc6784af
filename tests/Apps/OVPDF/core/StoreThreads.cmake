# The store's thread case also runs under ThreadSanitizer.
velmor_stress_test(tsan.StoreThreads "StoreThreads.*" store/StoreThreadsTest.cpp)
