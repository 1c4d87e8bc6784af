// RC4, the stream cipher of the PDF standard security handler (ISO 32000-1 §7.6.2). Kept only to
// read and write files of that format; not for new designs.
#pragma once

#include <cstdint>

// XORs length bytes of input with the RC4 key stream of the key (1 to 256 bytes are used; key byte
// i mod keyLength feeds the schedule) into output. Input and output may be the same buffer. A null
// key, a key length of 0 or less, a null input or output or a length of 0 or less writes nothing.
// The cipher state is wiped before return.
void VPdfRc4Crypt(const uint8_t* key, int32_t keyLength, const uint8_t* input, int32_t length,
                  uint8_t* output);
