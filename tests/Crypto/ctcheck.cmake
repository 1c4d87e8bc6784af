# Constant-time check: a small program built without sanitizers runs the comparison helpers, the
# digests, HMAC, ChaCha20, Poly1305 and the PDF password checks built on them under valgrind
# memcheck with the secrets marked undefined; any secret-dependent branch or index fails the test.
# Registered only when valgrind and its headers are installed (label "valgrind").
find_program(VELMOR_VALGRIND valgrind)
find_path(VELMOR_VALGRIND_INCLUDE valgrind/memcheck.h)
if(VELMOR_VALGRIND AND VELMOR_VALGRIND_INCLUDE)
    set(ct_dir ${VELMOR_ROOT}/velmor/VClasses)
    set(ct_srcs
        ${CMAKE_CURRENT_LIST_DIR}/valgrind/CtCheckMain.cc
        ${ct_dir}/Base/Platform/VCpu.cpp)
    # Only sources that need nothing from the framework but the CPU feature word, so that the
    # program keeps linking as the base library grows.
    file(GLOB ct_crypto CONFIGURE_DEPENDS
        ${ct_dir}/Crypto/VConstantTime.cpp ${ct_dir}/Crypto/VCryptoCpu.cpp ${ct_dir}/Crypto/VMd5.cpp
        ${ct_dir}/Crypto/VSha1.cpp ${ct_dir}/Crypto/VSha256.cpp ${ct_dir}/Crypto/VSha512.cpp
        ${ct_dir}/Crypto/VSha3.cpp ${ct_dir}/Crypto/VHmac.cpp
        ${ct_dir}/Crypto/VChaCha20.cpp ${ct_dir}/Crypto/VPoly1305.cpp ${ct_dir}/Crypto/VChaChaPoly.cpp)
    add_executable(ct_velmor_crypto ${ct_srcs} ${ct_crypto})
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/valgrind/CtCheckMain.cc PROPERTIES LANGUAGE CXX)
    target_include_directories(ct_velmor_crypto PRIVATE ${ct_dir} ${VELMOR_ROOT} ${VELMOR_VALGRIND_INCLUDE})
    # Optimised as shipped, and free of the sanitizer runtimes valgrind cannot host.
    target_compile_options(ct_velmor_crypto PRIVATE -O2 -g -fno-sanitize=all -fno-exceptions ${VELMOR_WARNINGS})
    target_link_options(ct_velmor_crypto PRIVATE -fno-sanitize=all)
    target_link_libraries(ct_velmor_crypto PRIVATE Threads::Threads)
    set(ct_valgrind ${VELMOR_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes -q)
    add_test(NAME crypto_constant_time COMMAND ${ct_valgrind} $<TARGET_FILE:ct_velmor_crypto>)
    add_test(NAME crypto_constant_time_self_test COMMAND ${ct_valgrind} $<TARGET_FILE:ct_velmor_crypto> --leak-self-test)
    set_tests_properties(crypto_constant_time crypto_constant_time_self_test PROPERTIES LABELS valgrind)
    # The self-test passes only when memcheck reports the deliberate secret-dependent branch.
    set_tests_properties(crypto_constant_time_self_test PROPERTIES
        PASS_REGULAR_EXPRESSION "Conditional jump or move depends on uninitialised value")
endif()
