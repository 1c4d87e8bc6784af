// Replacing a file so that readers, and the file after a crash or power cut, see either the
// complete old contents or the complete new ones.
//
// The data goes to a new temporary file beside the target (the target's name + ".tmp-" + 32
// random lowercase hex digits, created exclusively so a stale temporary of an interrupted
// write is never reused), is flushed to the device (a brand-new file may skip this, see
// VAtomicNewFileSync), takes the target's permission bits, and is
// renamed over the target; then the folder is flushed so the rename itself is durable. Any
// failure removes the temporary and leaves the target untouched. A target that exists but is
// not a regular file (a link, folder, FIFO or device) is never replaced. After a successful write,
// temporaries of earlier writes of the same path that were killed before their rename (regular
// files named as above, last changed before this write began) are removed.
#pragma once

#include <cstdint>

// length bytes of data (data may be null when length is 0, which writes an empty file).
// keepAside: when the final rename fails, move the old file to a free "<path>.old", ".old.1" ...
// ".old.8" (else ".old-" + 32 hex digits) and try again, moving it back if that fails too.
// newFileMode: permission bits for a target that does not exist yet (0: 0666 less the umask);
// an existing target always keeps its own bits.
[[nodiscard]] bool VAtomicWriteFile(const char* path, const void* data, uint32_t length, bool keepAside,
                                    uint32_t newFileMode = 0);

class VFile;
// The same replacement for content made while it is written (so that it need not be held whole):
// write gets the temporary, open for writing at its start, and writes the whole content to it,
// true when it succeeded. False from write removes the temporary and leaves the target alone.
using VAtomicContentWriter = bool (*)(void* context, VFile& file);
// Whether a file made where none was (no old contents to protect) is flushed to the device too.
// kFlush: always, as for a replacement. kSkip: a new file is renamed into place unflushed, so a
// power cut soon after can leave it short or empty under its name; meant for outputs made again
// from their inputs (a tool's result), never for data that exists nowhere else. A replacement is
// flushed whichever is asked: a crash must never leave the old file's name on a short new one.
enum class VAtomicNewFileSync : uint8_t { kFlush, kSkip };
[[nodiscard]] bool VAtomicWriteStream(const char* path, VAtomicContentWriter write, void* context,
                                      bool keepAside, uint32_t newFileMode = 0,
                                      VAtomicNewFileSync newFileSync = VAtomicNewFileSync::kFlush);

// Test seam: the source of the temporary names' random bytes (null restores the OS source).
using VRandomSource = bool (*)(void* buffer, int32_t n);
void VAtomicWriteSetRandomSourceForTesting(VRandomSource source);
