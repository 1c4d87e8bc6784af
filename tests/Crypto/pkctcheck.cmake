# Constant-time check of the public-key code: a small program built without sanitizers runs the
# limb operations, the Curve25519 field, X25519, Ed25519 signing, ML-KEM-768 key generation and
# decapsulation, RSA signing (with d and through the CRT form), and P-256/P-384 key generation
# (through the table of G), ECDH and signing under valgrind
# memcheck with private keys, seeds and nonces marked undefined (label "valgrind"), and HKDF, the TLS 1.2
# PRF and the TLS 1.3 Finished check on secret keys. Its sources are compiled with
# VELMOR_CT_VALGRIND, which turns the library's declassification hook into a memcheck request.
# Without valgrind or its headers the tests are registered and report themselves skipped.
set(pk_ct_tests pk_constant_time pk_constant_time_self_test)
if(NOT VELMOR_VALGRIND OR NOT VELMOR_VALGRIND_INCLUDE)
    foreach(t ${pk_ct_tests})
        add_test(NAME ${t} COMMAND ${CMAKE_COMMAND} -E echo
            "SKIPPED: valgrind or valgrind/memcheck.h is not installed (Debian package valgrind)")
    endforeach()
    set_tests_properties(${pk_ct_tests} PROPERTIES LABELS valgrind SKIP_REGULAR_EXPRESSION "SKIPPED: valgrind")
else()
    set(pk_dir ${VELMOR_ROOT}/velmor/VClasses)
    set(pk_main ${CMAKE_CURRENT_LIST_DIR}/valgrind/PkCtCheckMain.cc)
    add_executable(ct_velmor_pk ${pk_main}
        ${pk_dir}/Base/Platform/VCpu.cpp ${pk_dir}/Base/Memory/VSecureZero.cpp
        ${pk_dir}/Crypto/VConstantTime.cpp ${pk_dir}/Crypto/VCryptoCpu.cpp ${pk_dir}/Crypto/VSha512.cpp
        ${pk_dir}/Crypto/VCtLimbs.cpp ${pk_dir}/Crypto/VFe25519.cpp ${pk_dir}/Crypto/VFe25519Adx.cpp ${pk_dir}/Crypto/VX25519.cpp
        ${pk_dir}/Crypto/VEd25519.cpp
        ${pk_dir}/Crypto/VSha3.cpp ${pk_dir}/Crypto/VMlKem768.cpp
        ${pk_dir}/Crypto/VRsa.cpp ${pk_dir}/Crypto/VRsaAdx.cpp ${pk_dir}/Crypto/VRsaKey.cpp ${pk_dir}/Crypto/VBigNum.cpp
        ${pk_dir}/Crypto/VP256.cpp ${pk_dir}/Crypto/VP384.cpp ${pk_dir}/Crypto/VEcdsaNonce.cpp ${pk_dir}/Crypto/VHmac.cpp
        ${pk_dir}/Crypto/VSha256.cpp ${pk_dir}/Crypto/VSha1.cpp ${pk_dir}/Crypto/VMd5.cpp ${pk_dir}/Crypto/VCheckedRandom.cpp
        ${pk_dir}/Base/Platform/VSysRandom.cpp ${pk_dir}/Base/Memory/VMemory.cpp ${pk_dir}/Base/Memory/VPoolAllocator.cpp
        ${pk_dir}/Base/Memory/VRuntimeHooks.cpp
        ${pk_dir}/Crypto/VX25519MlKem768.cpp ${pk_dir}/Net/Tls/VHkdf.cpp ${pk_dir}/Net/Tls/VTls12Prf.cpp
        ${pk_dir}/Net/Tls/VTls13Finished.cpp ${pk_dir}/Net/Tls/VTls13KeySchedule.cpp ${pk_dir}/Net/Tls/VTlsCodec.cpp)
    set_source_files_properties(${pk_main} PROPERTIES LANGUAGE CXX)
    target_include_directories(ct_velmor_pk PRIVATE ${pk_dir} ${VELMOR_ROOT} ${VELMOR_VALGRIND_INCLUDE})
    # Optimised as shipped, and free of the sanitizer runtimes valgrind cannot host.
    target_compile_definitions(ct_velmor_pk PRIVATE VELMOR_CT_VALGRIND=1)
    target_compile_options(ct_velmor_pk PRIVATE -O2 -g -fno-sanitize=all -fno-exceptions ${VELMOR_WARNINGS})
    target_link_options(ct_velmor_pk PRIVATE -fno-sanitize=all)
    target_link_libraries(ct_velmor_pk PRIVATE Threads::Threads)
    set(pk_valgrind ${VELMOR_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes -q)
    add_test(NAME pk_constant_time COMMAND ${pk_valgrind} $<TARGET_FILE:ct_velmor_pk>)
    add_test(NAME pk_constant_time_self_test COMMAND ${pk_valgrind} $<TARGET_FILE:ct_velmor_pk> --leak-self-test)
    # The self-test passes only when memcheck reports the deliberate secret-dependent branch.
    set_tests_properties(pk_constant_time_self_test PROPERTIES
        PASS_REGULAR_EXPRESSION "Conditional jump or move depends on uninitialised value")
    set_tests_properties(${pk_ct_tests} PROPERTIES LABELS valgrind)
endif()
