# The crash-reporter tests run the program crashme in a child process for every way of dying.
# It keeps its stack canaries and exports its symbols so that the report can name its functions;
# the undefined-behaviour sanitizer is left out so that its faults reach the processor.
add_executable(crashme ${CMAKE_CURRENT_LIST_DIR}/crashme.cpp)
target_link_libraries(crashme PRIVATE ovpdf_shell)
target_compile_options(crashme PRIVATE ${VELMOR_WARNINGS} -fstack-protector-strong -fno-sanitize=undefined -O1)
target_link_options(crashme PRIVATE -rdynamic)
add_dependencies(${VELMOR_TEST_TARGET} crashme)
target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE CRASHME_PATH="$<TARGET_FILE:crashme>")
# crashme.cpp has its own main: keep it out of the test executable's globbed sources.
get_target_property(velmor_crash_test_srcs ${VELMOR_TEST_TARGET} SOURCES)
list(FILTER velmor_crash_test_srcs EXCLUDE REGEX "/crashme\\.cpp$")
set_target_properties(${VELMOR_TEST_TARGET} PROPERTIES SOURCES "${velmor_crash_test_srcs}")
