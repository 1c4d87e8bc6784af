/*
 * Feeds handshake messages into the one hash chosen by Start, which must run first because Update
 * and Finish branch on the stored length. Finish works on a copy and wipes it.
 */
#include "Net/Tls/VTlsTranscript.h"

#include "Base/Memory/VMemory.h"

#include <cstring>

void VTlsTranscript::Start(VTlsTranscript* t, int32_t hashLength) {
    if (!t) return;
    t->hashLength = hashLength == 48 ? 48 : 32;
    // Both states are initialised, though only the one matching hashLength is fed afterwards.
    VSha256::Init(&t->sha256);
    VSha512::InitSha384(&t->sha384);
}

void VTlsTranscript::Update(VTlsTranscript* t, const uint8_t* message, int32_t length) {
    if (!t || !message || length <= 0) return;
    if (t->hashLength == 48) VSha512::Update(&t->sha384, message, length);
    else VSha256::Update(&t->sha256, message, length);
}

void VTlsTranscript::Finish(const VTlsTranscript* t, uint8_t* out) {
    if (!t || !out) return;
    if (t->hashLength == 48) {
        // Finalising pads and changes the state, so the running one must stay untouched.
        VSha512 copy = t->sha384;
        VSha512::Final(&copy);
        VSha512::ReadDigest(&copy, out, 48);
        VSha512::Wipe(&copy);
    } else {
        VSha256 copy = t->sha256;
        VSha256::Final(&copy);
        std::memcpy(out, copy.state, 32);
        VSecureZero(&copy, sizeof copy);
    }
}

void VTlsTranscript::Wipe(VTlsTranscript* t) {
    if (t) VSecureZero(t, sizeof *t);
}
