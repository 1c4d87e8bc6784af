/*
 * Turns one handshake secret into a text line on the stack and appends it to the key log file.
 * Write formats the line before taking the lock, then resolves the environment setting under that
 * lock and opens, writes and closes the file for this single line. The path and the resolved state
 * sit in one shared object, and both IsEnabled and Write hold its lock around Resolve.
 */
#include "Net/Tls/VTlsKeyLog.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysEnv.h"
#include "Base/Platform/VSysFile.h"
#include "Base/String/VString.h"
#include "Base/Thread/VMutex.h"

#include <cstring>

namespace {

constexpr int32_t kUnresolved = 0;
constexpr int32_t kEnabled = 1;
constexpr int32_t kDisabled = 2;

struct KeyLogState {
    VMutex lock;
    VString path;
    int32_t state = kUnresolved;
};

// Never destroyed: handshakes on other threads may still log while static destructors run.
KeyLogState& State() {
    static KeyLogState* state = new KeyLogState;
    return *state;
}

}  // namespace

void VTlsKeyLog::Resolve() {
    KeyLogState& s = State();
    // The first answer sticks: a later change of the environment goes unnoticed until
    // ResetForTesting puts kUnresolved back.
    if (s.state != kUnresolved) return;
    const char* value = VGetEnv("SSLKEYLOGFILE");
    if (value && value[0] != '\0') {
        s.path = VString(value);
        s.state = kEnabled;
    } else {
        s.state = kDisabled;
    }
}

bool VTlsKeyLog::IsEnabled() {
    KeyLogState& s = State();
    VLockGuard guard(s.lock);
    Resolve();
    return s.state == kEnabled;
}

void VTlsKeyLog::ResetForTesting() {
    KeyLogState& s = State();
    VLockGuard guard(s.lock);
    s.state = kUnresolved;
    s.path = VString();
}

void VTlsKeyLog::HexEncode(const uint8_t* bytes, int32_t count, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    if (!bytes || !out) return;
    for (int32_t i = 0; i < count; ++i) {
        // High half first, so the byte 0xA5 becomes "a5"; out needs 2 * count bytes.
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
}

int32_t VTlsKeyLog::FormatLine(const char* label, const uint8_t* clientRandom, const uint8_t* secret,
                               int32_t secretLength, char* out, int32_t capacity) {
    if (!label || !clientRandom || !secret || !out || secretLength < 1 || secretLength > 64) return -1;
    const size_t labelLength = strnlen(label, size_t(kLineBuffer));
    // 67 is 64 digits for the 32-byte random, two spaces and the newline. A 15-character label
    // with a 48-byte secret gives 15 + 96 + 67 = 178 bytes. A label that reaches the strnlen bound
    // of 256 can no longer fit the line Write passes in.
    const int64_t length = int64_t(labelLength) + 2 * int64_t(secretLength) + 67;
    if (capacity < length) return -1;
    std::memcpy(out, label, labelLength);
    char* p = out + labelLength;
    *p++ = ' ';
    HexEncode(clientRandom, 32, p);
    p += 64;
    *p++ = ' ';
    HexEncode(secret, secretLength, p);
    p += 2 * secretLength;
    *p = '\n';
    return int32_t(length);
}

bool VTlsKeyLog::Write(const char* label, const uint8_t* clientRandom, const uint8_t* secret,
                       int32_t secretLength) {
    char line[kLineBuffer];
    const int32_t length = FormatLine(label, clientRandom, secret, secretLength, line, sizeof line);
    if (length < 0) {
        VSecureZero(line, sizeof line);
        return false;
    }
    KeyLogState& s = State();
    VLockGuard guard(s.lock);
    Resolve();
    bool ok = false;
    if (s.state == kEnabled) {
        // Opened for appending on every line: O_APPEND keeps lines whole when other processes
        // log to the same file, and 0600 because the file holds secrets.
        const VSysHandle h =
            VSysOpen(s.path.Data(), kVSysOpenWrite | kVSysOpenCreate | kVSysOpenAppend, 0600);
        if (h > 0) {
            // A short write counts as failure, though the part that was written stays in the file.
            ok = VSysWrite(h, line, length) == length;
            VSysCloseHandle(h);
        }
    }
    VSecureZero(line, sizeof line);
    return ok;
}
