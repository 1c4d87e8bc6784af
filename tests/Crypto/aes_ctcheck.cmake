# Secret-independence check of AES and AES-GCM: a small program built without sanitizers runs the
# bitsliced cipher, its modes, the portable GHASH and (when the processor has them) the AES-NI and
# PCLMULQDQ paths under valgrind memcheck with key and data marked undefined. A branch or a memory
# index that depends on them fails the test. Registered only when valgrind and its headers exist.
find_program(VELMOR_VALGRIND valgrind)
find_path(VELMOR_VALGRIND_INCLUDE valgrind/memcheck.h)
if(VELMOR_VALGRIND AND VELMOR_VALGRIND_INCLUDE)
    set(aes_ct_dir ${VELMOR_ROOT}/velmor/VClasses)
    file(GLOB aes_ct_crypto CONFIGURE_DEPENDS ${aes_ct_dir}/Crypto/VAes*.cpp)
    set(aes_ct_main ${CMAKE_CURRENT_LIST_DIR}/valgrind/AesCtCheckMain.cc)
    add_executable(ct_velmor_aes ${aes_ct_main} ${aes_ct_dir}/Base/Platform/VCpu.cpp
        ${aes_ct_dir}/Crypto/VConstantTime.cpp ${aes_ct_crypto})
    set_source_files_properties(${aes_ct_main} PROPERTIES LANGUAGE CXX)
    target_include_directories(ct_velmor_aes PRIVATE ${aes_ct_dir} ${VELMOR_ROOT} ${VELMOR_VALGRIND_INCLUDE})
    # Optimised as shipped, and free of the sanitizer runtimes valgrind cannot host.
    target_compile_options(ct_velmor_aes PRIVATE -O2 -g -fno-sanitize=all -fno-exceptions ${VELMOR_WARNINGS})
    target_link_options(ct_velmor_aes PRIVATE -fno-sanitize=all)
    set(aes_ct_valgrind ${VELMOR_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes -q)
    add_test(NAME aes_constant_time COMMAND ${aes_ct_valgrind} $<TARGET_FILE:ct_velmor_aes>)
    add_test(NAME aes_constant_time_self_test COMMAND ${aes_ct_valgrind} $<TARGET_FILE:ct_velmor_aes> --leak-self-test)
    set_tests_properties(aes_constant_time aes_constant_time_self_test PROPERTIES LABELS valgrind)
    # The self-test passes only when memcheck reports the deliberate secret-dependent branch.
    set_tests_properties(aes_constant_time_self_test PROPERTIES
        PASS_REGULAR_EXPRESSION "Conditional jump or move depends on uninitialised value")
endif()
