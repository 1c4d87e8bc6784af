# The cross-thread calls of the event loop (posts, stops, cancellations) also run under
# ThreadSanitizer.
velmor_stress_test(tsan.AsyncThreads "AsyncThreads.*" AsyncThreadStressTest.cpp)
velmor_stress_test(tsan.DnsThreads "DnsThreads.*" DnsThreadsTest.cpp)
