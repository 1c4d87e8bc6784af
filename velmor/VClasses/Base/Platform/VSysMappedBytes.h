// A large file's bytes as a VByteBuffer whose block is a read-only view of the file, so that a
// document of hundreds of megabytes costs the pages that are read, not its whole size.
//
// The view stays valid for as long as a handle holds the block, whatever happens to the file:
// when the file is cut short while mapped, reading past its new end would raise SIGBUS; the
// handler installed with the first view puts zero-filled pages in place of the missing ones and
// marks the view changed, so readers see zeros (which every parser here already refuses as damage)
// instead of the process dying. A file rewritten in place shows its new bytes through the view;
// VSysMappedBytesChanged tells both cases apart from an untouched file, so that nothing is ever
// written from bytes that no longer are what was loaded.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// The first size bytes of the open regular file fd as a buffer sharing a private read-only
// mapping (fd stays the caller's; the view keeps its own descriptor). Empty when size is 0 or
// above VByteBuffer::kMaxSize, fd is not a regular file of at least size bytes, the mapping
// fails, or the process already holds kVSysMappedBytesMax views.
[[nodiscard]] VByteBuffer VSysMapFileBytes(int fd, int64_t size);
constexpr int32_t kVSysMappedBytesMax = 64;

// A new view of the file behind view (a buffer from VSysMapFileBytes) followed at once by a copy
// of tail[0 .. tailSize): one block holding "the file's bytes + tail", of which only the tail and
// the file's last page take memory. For writers that read a large file with a few objects
// appended (an update section) as if it were one file. Empty when view is not a live view, the
// sum passes VByteBuffer::kMaxSize, or mapping fails. The file is not changed.
[[nodiscard]] VByteBuffer VSysMappedBytesWithTail(const VByteBuffer& view, const uint8_t* tail,
                                                  int64_t tailSize);

// True when bytes is a mapped view (VSysMapFileBytes) whose file has since been cut short under
// it, or whose size, modification or change time differ from when it was mapped. False for any
// other buffer.
[[nodiscard]] bool VSysMappedBytesChanged(const VByteBuffer& bytes);
// True when data points into a live mapped view.
[[nodiscard]] bool VSysIsMappedBytes(const uint8_t* data);

// Copies [data, data + length) to out by reading the view's file rather than its pages, when the
// range lies within the file's pages of a live view: a reader that looks at a few bytes here and
// there of a large file then maps none of it (each fault on a view maps the whole cached folio,
// or 64 KiB, around the byte, all of it counted in the resident size). False (out unspecified)
// for any other memory, or when the file reads short (cut under the view): the caller then reads
// the bytes in place.
[[nodiscard]] bool VSysReadMappedBytes(const uint8_t* data, int64_t length, uint8_t* out);

// Hands back the resident memory of the whole pages of [data, data + length) when the range lies
// in a mapped view: they are read again from the file when next touched. For one-pass readers of
// a whole file (its resident size would otherwise grow to the file's size). No effect on any
// other memory.
void VSysDropMappedPages(const uint8_t* data, int64_t length);

// For VByteBuffer: a view's block is released here when its last handle goes.
void VSysUnmapBytes(uint8_t* data);
