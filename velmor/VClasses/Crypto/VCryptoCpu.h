// Whether an accelerated path of the cipher and digest code may run on this processor. Each
// predicate reads the cached feature word, so tests can mask features off to drive the portable
// paths. The second family has no detection on x86-64 and always answers false.
#pragma once

bool VCpuHasSsse3();
bool VCpuHasAvx2();
bool VCpuHasPclmul();
bool VCpuHasAesNi();
// SHA-1/SHA-256 instructions plus the SSSE3 and SSE4.1 shuffles and blends the SHA paths use.
bool VCpuHasShaNi();

bool VCpuHasExtAes();
bool VCpuHasExtSha1();
bool VCpuHasExtSha256();
bool VCpuHasExtSha512();
bool VCpuHasExtClmul();
