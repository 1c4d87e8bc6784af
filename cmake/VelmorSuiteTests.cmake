# velmor_suite_tests(<target> <prefix> <filter> <shards> <environment>): registers one CTest test
# per GoogleTest test suite of <target>, named <prefix>.<Suite>, each running its suite's cases in
# one process (GoogleTest names a failing case in the output). The suites are listed when CTest
# starts (cmake/VelmorSuiteDiscovery.cmake), from the executable as built, so a suite added later
# needs no registration. <filter> is a --gtest_filter the registered cases must match; <shards>
# ("<Suite>=<n>;...") splits a slow suite into n tests, <prefix>.<Suite>#<i>/<n>, which CTest runs
# side by side. A suite whose name ends in "Long" is labelled "long" (scripts/long-tests; ./test
# leaves it out).
function(velmor_suite_tests target prefix filter shards environment)
    set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
    set(loader ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
    file(GENERATE OUTPUT ${loader} CONTENT
"set(suite_exe [==[$<TARGET_FILE:${target}>]==])
set(suite_prefix [==[${prefix}]==])
set(suite_filter [==[${filter}]==])
set(suite_shards [==[${shards}]==])
set(suite_env [==[${environment}]==])
set(suite_listing [==[${listing}]==])
include([==[${VELMOR_ROOT}/cmake/VelmorSuiteDiscovery.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${loader})
endfunction()
