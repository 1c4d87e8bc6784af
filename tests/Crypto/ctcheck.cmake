# Constant-time checks: two small programs built without sanitizers run the comparison helpers,
# the digests, HMAC, ChaCha20, Poly1305 and the PDF password checks built on them
# (ct_velmor_crypto), and the bitsliced AES, its modes, the portable GHASH and (when the processor
# has them) the AES-NI and PCLMULQDQ paths (ct_velmor_aes) under valgrind memcheck with keys and
# data marked undefined. A branch or a memory index that depends on them fails the test (label
# "valgrind"). Without valgrind or its headers the tests are still registered and report
# themselves skipped, naming what is missing.
find_program(VELMOR_VALGRIND valgrind)
find_path(VELMOR_VALGRIND_INCLUDE valgrind/memcheck.h)
set(ct_tests crypto_constant_time crypto_constant_time_self_test aes_constant_time aes_constant_time_self_test)
if(NOT VELMOR_VALGRIND OR NOT VELMOR_VALGRIND_INCLUDE)
    foreach(t ${ct_tests})
        add_test(NAME ${t} COMMAND ${CMAKE_COMMAND} -E echo
            "SKIPPED: valgrind or valgrind/memcheck.h is not installed (Debian package valgrind)")
    endforeach()
    set_tests_properties(${ct_tests} PROPERTIES LABELS valgrind SKIP_REGULAR_EXPRESSION "SKIPPED: valgrind")
else()
    # (No return() above: this file is included inside the test function, which it would leave.)
    set(ct_dir ${VELMOR_ROOT}/velmor/VClasses)
    # Only sources that need nothing from the framework but the CPU feature word, so that the programs
    # keep linking as the base library grows; compiled once for both programs.
    file(GLOB ct_aes CONFIGURE_DEPENDS ${ct_dir}/Crypto/VAes*.cpp)
    add_library(ct_velmor_sources STATIC
        ${ct_dir}/Base/Platform/VCpu.cpp ${ct_dir}/Base/Memory/VSecureZero.cpp
        ${ct_dir}/Crypto/VConstantTime.cpp ${ct_dir}/Crypto/VCryptoCpu.cpp
        ${ct_dir}/Crypto/VMd5.cpp ${ct_dir}/Crypto/VSha1.cpp ${ct_dir}/Crypto/VSha256.cpp ${ct_dir}/Crypto/VSha512.cpp
        ${ct_dir}/Crypto/VSha3.cpp ${ct_dir}/Crypto/VHmac.cpp ${ct_dir}/Crypto/VChaCha20.cpp
        ${ct_dir}/Crypto/VPoly1305.cpp ${ct_dir}/Crypto/VChaChaPoly.cpp ${ct_aes})
    target_include_directories(ct_velmor_sources PUBLIC ${ct_dir} ${VELMOR_ROOT} ${VELMOR_VALGRIND_INCLUDE})
    # Optimised as shipped, and free of the sanitizer runtimes valgrind cannot host.
    target_compile_options(ct_velmor_sources PUBLIC -O2 -g -fno-sanitize=all -fno-exceptions ${VELMOR_WARNINGS})
    target_link_options(ct_velmor_sources PUBLIC -fno-sanitize=all)
    target_link_libraries(ct_velmor_sources PUBLIC Threads::Threads)

    set(ct_valgrind ${VELMOR_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes -q)
    foreach(prog crypto aes)
        if(prog STREQUAL "aes")
            set(main ${CMAKE_CURRENT_LIST_DIR}/valgrind/AesCtCheckMain.cc)
        else()
            set(main ${CMAKE_CURRENT_LIST_DIR}/valgrind/CtCheckMain.cc)
        endif()
        add_executable(ct_velmor_${prog} ${main})
        set_source_files_properties(${main} PROPERTIES LANGUAGE CXX)
        target_link_libraries(ct_velmor_${prog} PRIVATE ct_velmor_sources)
        add_test(NAME ${prog}_constant_time COMMAND ${ct_valgrind} $<TARGET_FILE:ct_velmor_${prog}>)
        add_test(NAME ${prog}_constant_time_self_test
            COMMAND ${ct_valgrind} $<TARGET_FILE:ct_velmor_${prog}> --leak-self-test)
        # The self-test passes only when memcheck reports the deliberate secret-dependent branch.
        set_tests_properties(${prog}_constant_time_self_test PROPERTIES
            PASS_REGULAR_EXPRESSION "Conditional jump or move depends on uninitialised value")
    endforeach()
    set_tests_properties(${ct_tests} PROPERTIES LABELS valgrind)
endif()
