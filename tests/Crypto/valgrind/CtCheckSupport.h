// Shared pieces of the constant-time programs run under valgrind memcheck: marking secrets
// undefined, looking at results only after marking a copy defined, and the self-test that branches
// on a secret on purpose so that the harness shows it notices.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ctcheck {

template <typename T> void Secret(T* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
template <typename T> void Public(T* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

inline uint8_t g_sink;

// Folds up to 256 bytes of a result into a sink, through a copy marked defined.
inline void Consume(const void* p, size_t n) {
    uint8_t copy[256];
    std::memcpy(copy, p, n);
    Public(copy, n);
    for (size_t i = 0; i < n; ++i) g_sink ^= copy[i];
}

// True when the program was asked for the self-test; *exitCode is then what main returns after a
// secret-dependent branch that memcheck must report.
inline bool RunLeakSelfTest(int argc, char** argv, int* exitCode) {
    if (argc <= 1 || std::strcmp(argv[1], "--leak-self-test") != 0) return false;
    uint8_t s[4] = {1, 2, 3, 4};
    Secret(s, sizeof s);
    volatile int branch = 0;
    if (s[2] == 3) branch = 1;
    *exitCode = branch == 7;
    return true;
}

}  // namespace ctcheck
