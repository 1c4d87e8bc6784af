/*
 * Turns the stored bytes of a PDF stream into usable data while holding the work to caps. A load
 * starts with StreamLimit, which checks the byte range and gives the output bound; DecryptsStream
 * then settles whether the bytes are decrypted first, DecodeFilters runs the filters in their
 * listed order, and AddToBudget charges the result. The loaders that return a slice or a prefix
 * shorten this path for simple streams. Content streams enter through LoadContentData, which adds
 * a cache and, between threads of one load, the BeginContent and EndContent pair. Totals live in
 * the parser and, with sharedWork_, in counters the threads share; while tooComplex is set, loads
 * come back empty.
 */
#include "File/Document/VPdfFile/VPdfFilters.h"

#include "Data/Compress/VInflate.h"
#include "Data/Compress/VLzw.h"
#include "Data/Compress/VPngFilter.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfSecurity.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <algorithm>
#include <cstring>
#include <new>

// ---- Decoders ---------------------------------------------------------------------------------

VByteBuffer VPdfAsciiHexDecode(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) return VByteBuffer();
    VByteBuffer out;
    // Room for each pair plus one unpaired digit: five digits need three bytes, and 5 / 2 + 1 is
    // 3. Ignored bytes only make the real output smaller, and Truncate cuts the rest.
    if (!out.Resize(uint32_t(length / 2 + 1))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    int32_t used = 0;
    // Holds the first digit of a pair until its partner arrives; -1 means no digit is waiting. It
    // must be a signed value outside 0..15, since 0 is a valid digit.
    int32_t high = -1;
    for (int32_t i = 0; i < length && data[i] != '>'; ++i) {
        const int32_t v = VPdfHexValue(data[i]);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            o[used++] = uint8_t(high * 16 + v);
            high = -1;
        }
    }
    // "4A7>" gives 0x4A from the pair and 0x70 from the lone 7.
    if (high >= 0) o[used++] = uint8_t(high * 16);
    out.Truncate(uint32_t(used));
    return out;
}

VByteBuffer VPdfAscii85Decode(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) return VByteBuffer();
    int32_t i = 0;
    if (length >= 2 && data[0] == '<' && data[1] == '~') i = 2;
    // Sized in one pass first: five digits give four bytes but "z" gives four bytes from one, so
    // no fixed ratio of the input bounds the output.
    int64_t total = 4;
    // This pass counts digits by the same rule as the decoding loop, so total is an upper bound
    // for what that loop writes. The 4 that total starts with covers the final short group, which
    // adds at most three bytes. If the digit tests below change, both loops must change together.
    int32_t groupDigits = 0;
    for (int32_t k = i; k < length && data[k] != '~'; ++k) {
        if (data[k] == 'z') {
            total += 4;
        } else if (data[k] >= '!' && data[k] <= 'u' && ++groupDigits == 5) {
            total += 4;
            groupDigits = 0;
        }
    }
    if (total > int64_t(VByteBuffer::kMaxSize)) return VByteBuffer();
    VByteBuffer out;
    if (!out.Resize(uint32_t(total))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    int64_t used = 0;
    uint32_t digits[5];
    int32_t count = 0;
    for (; i < length && data[i] != '~'; ++i) {
        const uint8_t c = data[i];
        if (VPdfIsWhitespace(c)) continue;
        if (c == 'z') {
            // Damage ends the data; what came before it is kept.
            if (count != 0) break;
            memset(o + used, 0, 4);
            used += 4;
            continue;
        }
        if (c < '!' || c > 'u') continue;
        digits[count++] = uint32_t(c - '!');
        if (count == 5) {
            // Five base 85 digits reach 85^5 - 1 = 4437053124, which is above the 32-bit maximum
            // 4294967295, so the sum needs 64 bits for the range test to see the excess.
            uint64_t value = 0;
            for (int32_t k = 0; k < 5; ++k) value = value * 85 + digits[k];
            if (value > 0xFFFFFFFFull) {
                // Clearing count keeps the tail step after the loop from writing bytes out of the
                // group that was just rejected.
                count = 0;
                break;
            }
            if (used + 4 > int64_t(out.Size())) return VByteBuffer();
            o[used++] = uint8_t(value >> 24);
            o[used++] = uint8_t(value >> 16);
            o[used++] = uint8_t(value >> 8);
            o[used++] = uint8_t(value);
            count = 0;
        }
    }
    // A short last group of n digits gives n - 1 bytes, so a single left-over digit gives none.
    // Missing digits are filled with 84, the highest digit, so that the kept upper bytes are not
    // rounded down. For "!!" the sum is 84 * 7225 + 84 * 85 + 84 = 614124, or 0x00095EEC, and its
    // top byte 0x00 is the one byte written.
    if (count >= 2) {
        uint64_t value = 0;
        for (int32_t k = 0; k < 5; ++k) value = value * 85 + (k < count ? digits[k] : 84);
        const uint32_t word = uint32_t(value & 0xFFFFFFFFull);
        for (int32_t k = 0; k < count - 1 && used < int64_t(out.Size()); ++k)
            o[used++] = uint8_t(word >> (24 - 8 * k));
    }
    out.Truncate(uint32_t(used));
    return out;
}

VByteBuffer VPdfRunLengthDecode(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) return VByteBuffer();
    // Sized in one pass first: a run of 128 bytes from two input bytes would make a guess wasteful.
    int64_t total = 0;
    for (int32_t i = 0; i < length;) {
        const uint8_t n = data[i++];
        if (n == 128) break;
        // A length byte below 128 copies the next n + 1 bytes, clipped to the input that is left.
        // Above 128 it repeats the next byte 257 - n times: 254 gives 3 copies and 129 gives 128.
        // A repeat without its byte ends the data.
        if (n < 128) {
            const int32_t take = std::min<int32_t>(n + 1, length - i);
            total += take;
            i += take;
        } else {
            if (i >= length) break;
            total += 257 - n;
            ++i;
        }
    }
    if (total > VByteBuffer::kMaxSize) return VByteBuffer();
    VByteBuffer out;
    if (total == 0 || !out.Resize(uint32_t(total))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    int64_t used = 0;
    // Must take the same branches as the sizing pass above, because the writes here carry no
    // bounds check of their own and rely on total being exact.
    for (int32_t i = 0; i < length;) {
        const uint8_t n = data[i++];
        if (n == 128) break;
        if (n < 128) {
            const int32_t take = std::min<int32_t>(n + 1, length - i);
            memcpy(o + used, data + i, size_t(take));
            used += take;
            i += take;
        } else {
            if (i >= length) break;
            memset(o + used, data[i++], size_t(257 - n));
            used += 257 - n;
        }
    }
    return out;
}

namespace {

// The PNG predictors byte by byte, for rows whose filter type the shared unfilter refuses.
void UnfilterRowsLocally(const uint8_t* in, int32_t rowBytes, int32_t rows, int32_t bpp, uint8_t* out) {
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t type = in[int64_t(r) * (rowBytes + 1)];
        const uint8_t* src = in + int64_t(r) * (rowBytes + 1) + 1;
        uint8_t* dst = out + int64_t(r) * rowBytes;
        const uint8_t* above = r > 0 ? dst - rowBytes : nullptr;
        for (int32_t x = 0; x < rowBytes; ++x) {
            const int32_t left = x >= bpp ? dst[x - bpp] : 0;
            const int32_t up = above != nullptr ? above[x] : 0;
            const int32_t upperLeft = above != nullptr && x >= bpp ? above[x - bpp] : 0;
            int32_t predicted = 0;
            switch (type) {
            case 0: predicted = 0; break;
            case 1: predicted = left; break;
            case 2: predicted = up; break;
            case 3: predicted = (left + up) / 2; break;
            case 4: predicted = VPaethPredictor(left, up, upperLeft); break;
            default: predicted = 0; break;  // an unknown type leaves its row as stored
            }
            dst[x] = uint8_t(src[x] + predicted);
        }
    }
}

}  // namespace

namespace {

// Predictor 2 on samples of any depth: each sample is the difference from the sample of the same
// component one pixel to the left, modulo 2^bits (TIFF 6.0 §14). Bits past the last sample of a
// row come out as zeros.
void UndoTiffRow(const uint8_t* in, uint8_t* out, int32_t columns, int32_t colors, int32_t bits) {
    // Shifting a 64-bit value by 64 is undefined in C++, so that width gets its full mask
    // separately.
    const uint64_t mask = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    // Starts at zero on each call, and a call handles one row, so the first pixel of a row is
    // taken as stored.
    uint64_t left[VPdfLimits::kMaxPredictorColors] = {};
    int64_t bit = 0;
    for (int32_t x = 0; x < columns; ++x) {
        for (int32_t c = 0; c < colors; ++c, bit += bits) {
            uint64_t value = 0;
            for (int32_t k = 0; k < bits; ++k) {
                const int64_t at = bit + k;
                // Bits are numbered from the top of the first byte: bit 10 lies in byte 1 under
                // the mask 0x80 >> 2, which is 0x20. Samples may therefore cross byte borders.
                value = value << 1 | ((in[at >> 3] >> (7 - (at & 7))) & 1u);
            }
            value = (value + left[c]) & mask;
            left[c] = value;
            for (int32_t k = 0; k < bits; ++k) {
                const int64_t at = bit + k;
                if ((value >> (bits - 1 - k)) & 1u)
                    out[at >> 3] = uint8_t(out[at >> 3] | (0x80u >> (at & 7)));
            }
        }
    }
}

}  // namespace

VByteBuffer VPdfApplyPredictor(const uint8_t* data, int32_t length, int32_t predictor, int32_t columns,
                               int32_t colors, int32_t bitsPerComponent) {
    if (data == nullptr || length <= 0) return VByteBuffer();
    if (predictor <= 1) return VByteBuffer::FromBytes(data, uint32_t(length));
    if (predictor != 2 && (predictor < 10 || predictor > 15))
        return VByteBuffer::FromBytes(data, uint32_t(length));
    if (columns <= 0) columns = 1;
    if (colors < 1) colors = 1;
    if (bitsPerComponent <= 0) bitsPerComponent = 8;
    // The bounds are tested before the row size is worked out, since rowBytes and bpp are narrowed
    // to 32 bits and left in UndoTiffRow has a fixed size.
    if (columns > VPdfLimits::kMaxPredictorColumns || colors > VPdfLimits::kMaxPredictorColors ||
        bitsPerComponent > VPdfLimits::kMaxPredictorBits) {
        return VByteBuffer();
    }
    // Rows are rounded up to whole bytes, and bpp is the distance to the same byte of the previous
    // pixel, at least 1. Five columns of three 4-bit colors take 60 bits, so rowBytes is 8 and bpp
    // is (12 + 7) / 8 = 2.
    const int32_t rowBytes = int32_t((int64_t(columns) * colors * bitsPerComponent + 7) / 8);
    const int32_t bpp = std::max<int32_t>(1, (colors * bitsPerComponent + 7) / 8);
    // A last row cut short is completed with zero bytes and decoded whole, as common readers do.
    const int32_t stored = predictor == 2 ? rowBytes : rowBytes + 1;
    // Rounds up so that a partial row counts. With 25 input bytes and 11 stored bytes per row
    // there are 3 rows, and the padding below extends the input to 33 bytes.
    const int64_t rows = (int64_t(length) + stored - 1) / stored;
    const int64_t size = rows * rowBytes;
    if (rows == 0) return VByteBuffer();
    if (size > VPdfLimits::kMaxPredictorOutput || size > VByteBuffer::kMaxSize ||
        rows * stored > VByteBuffer::kMaxSize)
        return VByteBuffer();
    VByteBuffer padded;
    if (rows * stored != length) {
        if (!padded.Allocate(uint32_t(rows * stored))) return VByteBuffer();
        memset(padded.MutableData(), 0, size_t(rows * stored));
        memcpy(padded.MutableData(), data, size_t(std::min<int64_t>(length, rows * stored)));
        // From here data points into padded, which is why padded is declared at function scope and
        // has to outlive the decoding below.
        data = padded.Data();
    }
    VByteBuffer out;
    if (!out.Allocate(uint32_t(size))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    if (predictor == 2) {
        if (bitsPerComponent == 8) {
            memcpy(o, data, size_t(size));
            for (int64_t r = 0; r < rows; ++r) {
                uint8_t* row = o + r * rowBytes;
                // Works in place from left to right, so row[x - bpp] is already the decoded
                // neighbour when it is added. The first bpp bytes stay as stored.
                for (int32_t x = bpp; x < rowBytes; ++x) row[x] = uint8_t(row[x] + row[x - bpp]);
            }
        } else {
            memset(o, 0, size_t(size));
            for (int64_t r = 0; r < rows; ++r)
                UndoTiffRow(data + r * rowBytes, o + r * rowBytes, columns, colors, bitsPerComponent);
        }
        return out;
    }
    // When the shared routine refuses, the local one starts again from the first row and writes
    // each output byte, so whatever the failed attempt left in o does not matter.
    if (!VPngUnfilterRows(data, int32_t(rows * stored), rowBytes, int32_t(rows), bpp, o))
        UnfilterRowsLocally(data, rowBytes, int32_t(rows), bpp, o);
    return out;
}

// ---- Stream loading ---------------------------------------------------------------------------------

namespace {

bool IsFilter(const VString& name, const char* full, const char* abbreviation) {
    return name.Compare(full) == 0 || name.Compare(abbreviation) == 0;
}

// The filters DecodeFilters decodes; every other name (the image codecs' /DCTDecode, /JPXDecode,
// /CCITTFaxDecode, /JBIG2Decode, and unknown names) passes the bytes through unchanged.
bool IsDecodingFilter(const VString& name) {
    return IsFilter(name, "FlateDecode", "Fl") || IsFilter(name, "LZWDecode", "LZW") ||
           IsFilter(name, "ASCIIHexDecode", "AHx") || IsFilter(name, "ASCII85Decode", "A85") ||
           IsFilter(name, "RunLengthDecode", "RL");
}

// Holds mutex (when there is one) for its lifetime.
class LockIf {
public:
    explicit LockIf(VMutex* mutex) : mutex_(mutex) {
        if (mutex_) mutex_->Lock();
    }
    ~LockIf() {
        if (mutex_) mutex_->Unlock();
    }
    LockIf(const LockIf&) = delete;
    LockIf& operator=(const LockIf&) = delete;

private:
    VMutex* mutex_;
};

}  // namespace

// The bytes are added even when the answer is false, so the total stays above the cap and
// StreamLimit turns down later streams. fetch_add returns the value before the addition, hence the
// second addition: the thread then judges a total that includes its own bytes.
bool VPdfParser::AddToBudget(int64_t bytes) {
    decodedTotal_ += bytes;
    const int64_t total = sharedWork_ ? sharedWork_->decoded.fetch_add(bytes) + bytes : decodedTotal_;
    return total <= totalCap_;
}

// Charges the whole limit, because a refused decode did about that much work and left no result to
// measure. Enough refusals set tooComplex, which stops further loading. The parser's own
// refusedTotal_ is raised as well, and LoadContentData compares it to notice a refusal.
void VPdfParser::ChargeRefused(int64_t limit) {
    refusedTotal_ += limit;
    const int64_t total = sharedWork_ ? sharedWork_->refused.fetch_add(limit) + limit : refusedTotal_;
    if (total > refusedCap_) tooComplex = true;
}

bool VPdfParser::ChargeContentWork(int64_t bytes) {
    if (tooComplex) return false;
    // Each run costs at least kContentRunCost, so a long series of tiny or empty streams still
    // reaches the cap.
    const int64_t cost = bytes > VPdfLimits::kContentRunCost ? bytes : VPdfLimits::kContentRunCost;
    contentWork_ += cost;
    const int64_t total = sharedWork_ ? sharedWork_->content.fetch_add(cost) + cost : contentWork_;
    if (total <= contentCap_) return true;
    tooComplex = true;
    return false;
}

// Returns true when the caller may decode stream number, and that caller must then call
// EndContent, or threads waiting for the number stay blocked. False means a thread has already had
// the stream refused, and EndContent must not follow.
bool VPdfLoadWork::BeginContent(int32_t number) {
    VLockGuard guard(lock);
    // A wake-up may concern another stream, and the awaited one may have been refused meanwhile,
    // so both lists are searched again on each turn.
    for (;;) {
        bool decoding = false;
        for (int32_t i = 0; i < busy.Count() && !decoding; ++i) decoding = busy[i] == number;
        for (int32_t i = 0; i < refusedContent.Count(); ++i)
            if (refusedContent[i] == number) return false;
        if (!decoding) break;
        (void)changed.WaitFor(-1);
    }
    // Without room to note it the stream is decoded without the others waiting for it.
    (void)busy.Push(number);
    return true;
}

void VPdfLoadWork::EndContent(int32_t number, bool refusedNow) {
    VLockGuard guard(lock);
    for (int32_t i = 0; i < busy.Count(); ++i) {
        if (busy[i] != number) continue;
        // The order of busy has no meaning, so the last element fills the gap and no others need
        // to move.
        busy[i] = busy[busy.Count() - 1];
        busy.Truncate(busy.Count() - 1);
        break;
    }
    if (refusedNow) (void)refusedContent.Push(number);
    // Wakes all waiters, since they may wait for different numbers and each has to check for its
    // own.
    changed.NotifyAll();
}

VByteBuffer VPdfParser::LoadContentData(const VPdfObject& stream, bool keep) {
    if (tooComplex) return VByteBuffer();
    VPdfXrefEntry* entry = stream.ownerNumber > 0 ? FindXrefEntry(stream.ownerNumber) : nullptr;
    // Only the object the table holds is known by its number (not a copy or a stale version).
    if (entry != nullptr && entry->value != &stream) entry = nullptr;
    // contentSlot counts from 1, so 0 can mean "not cached"; slot 1 is contentCache_[0]. A hit
    // returns before any decoding and is not charged to the budget again.
    if (entry != nullptr && entry->contentSlot > 0) return contentCache_[entry->contentSlot - 1];
    // Threads of one load decode a content stream they share one at a time, and one that a thread
    // refused is not decoded again: a bomb stream many pages share costs the load one decode.
    const bool shared = sharedWork_ != nullptr && entry != nullptr;
    VByteBuffer data;
    if (!shared || sharedWork_->BeginContent(stream.ownerNumber)) {
        // refusedTotal_ belongs to this parser, so a rise during the load means that this very
        // load was refused and not one on another thread.
        const int64_t refusedBefore = refusedTotal_;
        data = LoadStreamData(stream);
        if (shared) sharedWork_->EndContent(stream.ownerNumber, refusedTotal_ > refusedBefore);
    }
    // Results are not cached once memory ran short or a cap was hit, as they may be incomplete. An
    // empty result outside those cases is cached like any other, so later uses of that stream
    // return at once.
    if (!keep || entry == nullptr || memoryShort || tooComplex) return data;
    if (contentCacheBytes_ + int64_t(data.Size()) > VPdfLimits::kSharedContentCacheBytes) {
        cacheDropped_ = true;
        return data;
    }
    // Capacity goes 16, 32, 64 and so on. VRealloc moves the existing buffers as raw bytes without
    // running constructors, so VByteBuffer has to remain a type that tolerates this. The new slot
    // is raw memory, which is why the copy is built with placement new and not assigned.
    if (contentCacheCount_ == contentCacheCapacity_) {
        const int32_t grown = contentCacheCapacity_ == 0 ? 16 : contentCacheCapacity_ * 2;
        auto* block =
            static_cast<VByteBuffer*>(VRealloc(contentCache_, uint64_t(grown) * sizeof(VByteBuffer)));
        // Without room the stream is simply decoded again at its next use.
        if (block == nullptr) {
            cacheDropped_ = true;
            return data;
        }
        contentCache_ = block;
        contentCacheCapacity_ = grown;
    }
    ::new (static_cast<void*>(contentCache_ + contentCacheCount_)) VByteBuffer(data);
    entry->contentSlot = ++contentCacheCount_;
    contentCacheBytes_ += int64_t(data.Size());
    return data;
}

VByteBuffer VPdfParser::DecodeFilters(const VString& filter, const VPdfObject* params,
                                      const VByteBuffer& data, int64_t limit) {
    if (data.IsEmpty()) return VByteBuffer();
    return DecodeFilters(filter, params, data.Data(), int32_t(data.Size()), limit);
}

VByteBuffer VPdfParser::DecodeFilters(const VString& filter, const VPdfObject* params, const uint8_t* in,
                                      int32_t length, int64_t limit) {
    if (in == nullptr || length <= 0) return VByteBuffer();
    if (limit <= 0) limit = streamCap_;
    VByteBuffer out;
    const int64_t hint = flateHint_;
    // The hint is good for one decode: it is taken and cleared here, before the filter is known,
    // so that a later filter or stream cannot pick it up.
    flateHint_ = 0;
    // Threads of one load decode past kDecodeAloneBytes one at a time: the first try stops there,
    // and a stream that goes on is decoded again, whole, under the load's large-decode lock. The
    // result is the same on any thread, only the order changes.
    const bool alone = sharedWork_ != nullptr && limit > VPdfLimits::kDecodeAloneBytes;
    if (IsFilter(filter, "FlateDecode", "Fl")) {
        // Damaged data gives what decodes before the damage, a wrong or missing check value and
        // bytes after the data are let pass, and data without the zlib header is read as raw
        // deflate data: a page keeps what it can show.
        bool overLimit = false;
        if (alone) out = VZlibDecompressSalvage(in, length, VPdfLimits::kDecodeAloneBytes, hint, &overLimit);
        if (!alone || overLimit) {
            // The partial result of the first try is given up before waiting for the lock, and the
            // flag is cleared so that it reports on the second pass alone. The lock ends with this
            // block.
            out.Reset();
            overLimit = false;
            LockIf one(alone ? &sharedWork_->largeDecode : nullptr);
            out = VZlibDecompressSalvage(in, length, limit, hint, &overLimit);
        }
        // Data that decodes past the cap is refused as it stands.
        if (overLimit) {
            ChargeRefused(limit);
            return VByteBuffer();
        }
    } else if (IsFilter(filter, "LZWDecode", "LZW")) {
        const VPdfObject* earlyChange =
            params != nullptr && params->IsDictionary() ? Resolve(params->DictFind("EarlyChange")) : nullptr;
        // EarlyChange counts as 1 when it is absent or not a number; a value of 0 turns it off.
        const int32_t early =
            earlyChange != nullptr && earlyChange->IsNumber() ? VPdfNumberToInt32(earlyChange->number) : 1;
        // This decoder reports no over-limit flag, so a size above the bound is the sign that the
        // stream goes on. The check against limit further down relies on the same sign.
        if (alone) out = VLzwDecode(in, length, VPdfLimits::kDecodeAloneBytes, early != 0);
        if (!alone || int64_t(out.Size()) > VPdfLimits::kDecodeAloneBytes) {
            out.Reset();
            LockIf one(alone ? &sharedWork_->largeDecode : nullptr);
            out = VLzwDecode(in, length, limit, early != 0);
        }
    } else if (IsFilter(filter, "ASCIIHexDecode", "AHx")) {
        out = VPdfAsciiHexDecode(in, length);
    } else if (IsFilter(filter, "ASCII85Decode", "A85")) {
        out = VPdfAscii85Decode(in, length);
    } else if (IsFilter(filter, "RunLengthDecode", "RL")) {
        out = VPdfRunLengthDecode(in, length);
    } else {
        // Returns before the size check and the predictor, so bytes meant for an image reader are
        // neither capped nor altered here. A copy of the wrong size means that memory ran out.
        out = VByteBuffer::FromBytes(in, uint32_t(length));
        if (out.Size() != uint32_t(length)) memoryShort = true;
        return out;
    }
    // The ASCII and run-length decoders take no limit argument, so their output is measured here
    // after the fact.
    if (int64_t(out.Size()) > limit) {
        ChargeRefused(limit);
        return VByteBuffer();
    }
    if (out.IsEmpty() || params == nullptr || !params->IsDictionary()) return out;
    // Falls back when the key is missing or its value is not a number, so a damaged parameter
    // dictionary behaves like one without that entry.
    auto read = [&](const char* key, int32_t fallback) {
        const VPdfObject* v = Resolve(params->DictFind(key));
        return v != nullptr && v->IsNumber() ? VPdfNumberToInt32(v->number) : fallback;
    };
    const int32_t predictor = read("Predictor", 1);
    if (predictor <= 1) return out;
    return VPdfApplyPredictor(out.Data(), int32_t(out.Size()), predictor, read("Columns", 1),
                              read("Colors", 1), read("BitsPerComponent", 8));
}

// Returns the largest output allowed for the stream, or -1 when it must not be loaded: not a
// stream, no bytes, a range outside the file, or no budget left. The result is the image or
// general cap, lowered to what remains of the total. crossReference is written only after the
// range check, so callers set it to false beforehand.
int64_t VPdfParser::StreamLimit(const VPdfObject& stream, bool* crossReference) {
    if (!stream.IsStream() || stream.streamLength <= 0 ||
        int64_t(stream.streamOffset) + stream.streamLength > int64_t(length_)) {
        return -1;
    }
    const VPdfObject* type = Resolve(stream.DictFind("Type"));
    *crossReference = type != nullptr && type->IsName("XRef");
    const VPdfObject* subtype = Resolve(stream.DictFind("Subtype"));
    int64_t limit = subtype != nullptr && subtype->IsName("Image") ? imageCap_ : streamCap_;
    const int64_t remaining = totalCap_ - (sharedWork_ ? sharedWork_->decoded.load() : decodedTotal_);
    if (remaining <= 0 || tooComplex) return -1;
    return limit > remaining ? remaining : limit;
}

// Cross-reference streams are not encrypted in PDF, hence the flag from StreamLimit. An owner
// number is required because decryption works with the object's number and generation.
bool VPdfParser::DecryptsStream(const VPdfObject& stream, bool crossReference) {
    // Metadata when /EncryptMetadata is false, and streams of the Identity crypt filter, are stored
    // in the clear (ISO 32000-1 §7.6.3.2, §7.6.5).
    const bool clear = securityHandler != nullptr && securityHandler->LeavesStreamInClear(this, stream);
    return SecurityActive() && !crossReference && !clear && stream.ownerNumber > 0;
}

// True when DecodeFilters would hand the bytes on unchanged. Array elements that are not names are
// ignored, just as LoadStreamData skips them; the two have to agree, or LoadStreamBytes would
// return a slice where decoding was needed.
bool VPdfParser::FiltersPassThrough(const VPdfObject& stream) {
    const VPdfObject* filter = Resolve(stream.DictFind("Filter"));
    if (filter != nullptr && filter->IsName()) return !IsDecodingFilter(filter->name);
    if (filter == nullptr || !filter->IsArray()) return true;
    for (int32_t j = 0; j < filter->itemCount; ++j) {
        const VPdfObject* name = Resolve(filter->Item(j));
        if (name != nullptr && name->IsName() && IsDecodingFilter(name->name)) return false;
    }
    return true;
}

namespace {

bool IsPictureCoding(const VString& name) {
    return IsFilter(name, "DCTDecode", "DCT") || IsFilter(name, "CCITTFaxDecode", "CCF") ||
           name.Compare("JPXDecode") == 0 || name.Compare("JBIG2Decode") == 0;
}

// Whether every filter of a /Filter value (a name, an array of names, or none) passes accept.
template <class Accept> bool EveryFilter(VPdfParser& parser, const VPdfObject* filter, Accept accept) {
    filter = parser.Resolve(filter);
    if (filter == nullptr) return true;
    if (filter->IsName()) return accept(filter->name);
    if (!filter->IsArray()) return false;
    for (int32_t j = 0; j < filter->itemCount; ++j) {
        const VPdfObject* name = parser.Resolve(filter->Item(j));
        if (name == nullptr || !name->IsName() || !accept(name->name)) return false;
    }
    return true;
}

}  // namespace

bool VPdfParser::FiltersAllDecode(const VPdfObject& stream) {
    return EveryFilter(*this, stream.DictFind("Filter"), IsDecodingFilter);
}

bool VPdfParser::FiltersKnown(const VPdfObject& stream) {
    return EveryFilter(*this, stream.DictFind("Filter"),
                       [](const VString& name) { return IsDecodingFilter(name) || IsPictureCoding(name); });
}

void VPdfParser::ShareStreamsFrom(const VByteBuffer& block) {
    // The block is accepted only if it is the very memory being parsed, because slices are cut
    // from it at stream offsets that count from data_.
    if (block.Data() == data_ && int64_t(block.Size()) == int64_t(length_)) shared_ = block;
}

VPdfSharedBytes VPdfParser::LoadStreamBytes(const VPdfObject& stream) {
    bool crossReference = false;
    // Without a shared block the limit is forced to -1, which sends the stream to LoadStreamData.
    // A stream that StreamLimit turned down takes the same way and comes back empty from the check
    // repeated there.
    const int64_t limit = shared_.IsEmpty() ? -1 : StreamLimit(stream, &crossReference);
    if (limit < 0 || DecryptsStream(stream, crossReference) || !FiltersPassThrough(stream))
        return LoadStreamData(stream);
    // The checks of LoadStreamData for data that no filter changes: only unfiltered data is held
    // to the cap, and every stream is charged against the load's total.
    const VPdfObject* filter = Resolve(stream.DictFind("Filter"));
    const bool filtered = filter != nullptr && (filter->IsName() || filter->IsArray());
    if (!filtered && int64_t(stream.streamLength) > limit) return VPdfSharedBytes();
    if (!AddToBudget(int64_t(stream.streamLength))) return VPdfSharedBytes();
    return VPdfSharedBytes::Slice(shared_, uint32_t(stream.streamOffset), uint32_t(stream.streamLength));
}

// Hands out the still compressed bytes of a stream whose filter is a single Flate name without
// parameters or encryption, and an empty slice for others. AddToBudget stands last in the
// condition so that a stream failing an earlier test is not charged. The charge is the stored
// length, not the decoded one.
VPdfSharedBytes VPdfParser::LoadFlateStreamStored(const VPdfObject& stream) {
    bool crossReference = false;
    const int64_t limit = shared_.IsEmpty() ? -1 : StreamLimit(stream, &crossReference);
    const VPdfObject* filter = Resolve(stream.DictFind("Filter"));
    if (limit < 0 || filter == nullptr || !filter->IsName() || !IsFilter(filter->name, "FlateDecode", "Fl") ||
        stream.DictFind("DecodeParms") != nullptr || DecryptsStream(stream, crossReference) ||
        !AddToBudget(int64_t(stream.streamLength)))
        return VPdfSharedBytes();
    return VPdfSharedBytes::Slice(shared_, uint32_t(stream.streamOffset), uint32_t(stream.streamLength));
}

VByteBuffer VPdfParser::LoadStreamPrefix(const VPdfObject& stream, int64_t count) {
    bool crossReference = false;
    const int64_t limit = StreamLimit(stream, &crossReference);
    if (limit < 0) return VByteBuffer();
    const VPdfObject* filter = Resolve(stream.DictFind("Filter"));
    const VPdfObject* params = Resolve(stream.DictFind("DecodeParms"));
    // The short way has no predictor, decryption or filter chain, so streams that need one are
    // loaded whole. So are requests too near the limit: with a limit of 1000, a count of 742 may
    // go on and 743 may not.
    if (count <= 0 || count + 258 > limit || filter == nullptr || !filter->IsName() ||
        !IsFilter(filter->name, "FlateDecode", "Fl") || params != nullptr ||
        DecryptsStream(stream, crossReference))
        return LoadStreamData(stream);
    bool complete = false;
    VByteBuffer out =
        VZlibDecompressPrefix(data_ + stream.streamOffset, stream.streamLength, count, complete);
    // Any fault takes the full path with its repairs; a stream that ended early is all there.
    if (out.IsEmpty()) return LoadStreamData(stream);
    // This path does not pass through DecodeFilters, which normally clears the hint, so it is
    // cleared here to keep it from reaching the next stream.
    flateHint_ = 0;
    if (!AddToBudget(int64_t(out.Size()))) return VByteBuffer();
    return out;
}

VByteBuffer VPdfParser::LoadStreamData(const VPdfObject& stream) {
    bool crossReference = false;
    const int64_t limit = StreamLimit(stream, &crossReference);
    if (limit < 0) return VByteBuffer();

    // Data stored in the clear is decoded straight from the file's bytes; a copy is made only when
    // no filter changes it.
    const uint8_t* raw = data_ + stream.streamOffset;
    VByteBuffer data;
    const bool decrypts = DecryptsStream(stream, crossReference);
    if (decrypts)
        data = DecryptObjectBytes(raw, stream.streamLength, stream.ownerNumber, stream.ownerGeneration);
    // Makes data hold the stream's bytes. After decryption it already does, so nothing is copied;
    // otherwise a short copy marks memoryShort and the load ends empty.
    auto copyRaw = [&]() -> bool {
        if (decrypts) return true;
        data = VByteBuffer::FromBytes(raw, uint32_t(stream.streamLength));
        if (data.Size() == uint32_t(stream.streamLength)) return true;
        memoryShort = true;
        return false;
    };

    const VPdfObject* filter = Resolve(stream.DictFind("Filter"));
    const VPdfObject* params = Resolve(stream.DictFind("DecodeParms"));
    VByteBuffer result;
    if (filter != nullptr && filter->IsName()) {
        const VPdfObject* own = params;
        // A single filter name may still come with an array of parameters, in which case its first
        // element applies.
        if (params != nullptr && params->IsArray() && params->itemCount > 0) own = Resolve(params->Item(0));
        if (decrypts) result = DecodeFilters(filter->name, own, data, limit);
        else result = DecodeFilters(filter->name, own, raw, stream.streamLength, limit);
    } else if (filter != nullptr && filter->IsArray()) {
        if (!copyRaw()) return VByteBuffer();
        result = data;
        // Later elements may be fetched while this array is in use; its address is stable.
        for (int32_t j = 0; j < filter->itemCount; ++j) {
            const VPdfObject* name = Resolve(filter->Item(j));
            if (name == nullptr || !name->IsName()) continue;
            const VPdfObject* own = nullptr;
            if (params != nullptr && params->IsArray() && params->itemCount > j) {
                own = Resolve(params->Item(j));
            } else if (params != nullptr && params->IsDictionary() && j == 0) {
                own = params;
            }
            result = DecodeFilters(name->name, own, result, limit);
            if (result.IsEmpty()) break;
        }
    } else {
        if (!copyRaw()) return VByteBuffer();
        result = std::move(data);
        if (int64_t(result.Size()) > limit) return VByteBuffer();
    }
    // Only the final result is charged against the total; intermediate results of a chain are each
    // held to limit inside DecodeFilters.
    if (!AddToBudget(int64_t(result.Size()))) return VByteBuffer();
    return result;
}
