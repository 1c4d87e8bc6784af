# The crash-reporter tests run the program crashme in a child process for every way of dying.
# It keeps its stack canaries and exports its symbols so that the report can name its functions;
# the undefined-behaviour sanitizer is left out so that its faults reach the processor. It keeps
# full debug information (the sanitizer builds keep line tables only), so that addr2line names
# the function a report's offset falls in, and is linked by the system's default linker, as the
# program is (the sanitizer builds may link with lld, which lays segments out differently).
add_executable(crashme ${CMAKE_CURRENT_LIST_DIR}/crashme.cpp)
target_link_libraries(crashme PRIVATE ovpdf_shell)
target_compile_options(crashme PRIVATE ${VELMOR_WARNINGS} -fstack-protector-strong -fno-sanitize=undefined -O1 -g)
target_link_options(crashme PRIVATE -rdynamic -fuse-ld=bfd)
add_dependencies(${VELMOR_TEST_TARGET} crashme)
target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE CRASHME_PATH="$<TARGET_FILE:crashme>")
# crashme.cpp has its own main: keep it out of the test executable's globbed sources.
get_target_property(velmor_crash_test_srcs ${VELMOR_TEST_TARGET} SOURCES)
list(FILTER velmor_crash_test_srcs EXCLUDE REGEX "/crashme\\.cpp$")
set_target_properties(${VELMOR_TEST_TARGET} PROPERTIES SOURCES "${velmor_crash_test_srcs}")

# In a sanitizer build, crashme once more without any sanitizer: only there does glibc's own
# allocator catch a double free, and only there are crashme's allocation forwarders armed, which
# prove that the report allocates nothing. It is compiled from the few sources it needs (the base
# library's, the reporter's and the JSON files'), so the sanitized libraries are not built twice.
if(VELMOR_SANITIZE OR VELMOR_TSAN)
    file(GLOB_RECURSE velmor_crashme_base_srcs CONFIGURE_DEPENDS ${VELMOR_ROOT}/velmor/VClasses/Base/*.cpp)
    add_executable(crashme_plain ${CMAKE_CURRENT_LIST_DIR}/crashme.cpp ${VELMOR_ROOT}/Apps/OVPDF/shell/OVCrash.cpp
        ${VELMOR_ROOT}/velmor/VClasses/Data/Serialize/VJson.cpp ${VELMOR_ROOT}/velmor/VClasses/Data/Serialize/VJsonFile.cpp
        ${velmor_crashme_base_srcs})
    target_include_directories(crashme_plain PRIVATE ${VELMOR_ROOT}/velmor/VClasses ${VELMOR_ROOT})
    target_compile_options(crashme_plain PRIVATE ${VELMOR_WARNINGS} -fno-sanitize=all -fstack-protector-strong -O1 -g
        $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
    target_link_options(crashme_plain PRIVATE -fno-sanitize=all -rdynamic -fuse-ld=bfd)
    target_link_libraries(crashme_plain PRIVATE double-conversion Threads::Threads)
    add_dependencies(${VELMOR_TEST_TARGET} crashme_plain)
    target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE CRASHME_PLAIN_PATH="$<TARGET_FILE:crashme_plain>")
endif()
