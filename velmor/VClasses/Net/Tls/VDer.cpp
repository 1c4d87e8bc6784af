/*
 * Walks the DER of a certificate far enough to locate its signed part, one field of it, its
 * extensions, or an INTEGER's magnitude. ReadHeader holds the length rules; ReadAt applies it
 * between two pointers, and the Find functions chain ReadAt from one element's End() to the next,
 * with the parent's End() as the limit. ReadOuterAndTbs comes first on each path that starts from
 * a whole certificate. The elements point into the caller's buffer, which must outlive them.
 */
#include "Net/Tls/VDer.h"

namespace VDer {

bool ReadHeader(const uint8_t* p, int32_t avail, uint8_t* tag, int32_t* headerLength,
                int32_t* contentLength) {
    if (!p || !tag || !headerLength || !contentLength || avail < 2) return false;
    if ((p[0] & 0x1F) == 0x1F) return false;  // multi-octet tag numbers never occur in certificates
    const uint8_t first = p[1];
    // Below 0x80 the octet is the length itself; above that its low seven bits count the length
    // octets that follow.
    if (first < 0x80) {
        if (first > avail - 2) return false;
        *tag = p[0];
        *headerLength = 2;
        *contentLength = first;
        return true;
    }
    // 30 82 01 0A gives n = 2, a value of 1 * 256 + 10 = 266 and a header of 4, so avail must be
    // at least 270.
    const int32_t n = first & 0x7F;
    if (n == 0 || n > 4 || avail < n + 2 || p[2] == 0x00) return false;  // indefinite, too long, not minimal
    int32_t value = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (value > (INT32_MAX >> 8)) return false;  // the next octet would carry it to 2^31 or more
        value = (value << 8) | p[2 + i];
    }
    // A value under 128 fits the short form, so 81 7F is refused as not minimal. The limit is
    // tested by subtraction, which cannot overflow where n + 2 + value could.
    if (value < 128 || value > avail - n - 2) return false;
    *tag = p[0];
    *headerLength = n + 2;
    *contentLength = value;
    return true;
}

bool ReadAt(const uint8_t* p, const uint8_t* end, VDerElement* e) {
    if (!p || !end || !e || p >= end) return false;
    e->start = p;
    return ReadHeader(p, int32_t(end - p), &e->tag, &e->header, &e->content);
}

bool ReadOuterAndTbs(const uint8_t* data, int32_t length, VDerElement* outer, VDerElement* tbs) {
    if (!data || length < 2 || !outer || !tbs) return false;
    if (!ReadAt(data, data + length, outer) || outer->tag != kTagSequence || outer->Size() != length)
        return false;
    return ReadAt(outer->Content(), outer->End(), tbs) && tbs->tag == kTagSequence;
}

bool FindTbs(const uint8_t* data, int32_t length, const uint8_t** tbs, int32_t* tbsLength) {
    if (!tbs || !tbsLength) return false;
    VDerElement outer, inner;
    if (!ReadOuterAndTbs(data, length, &outer, &inner)) return false;
    *tbs = inner.start;
    *tbsLength = inner.Size();
    return true;
}

bool ReadTbsField(const VDerElement& tbs, int32_t index, VDerElement* field) {
    if (!field || index < 0) return false;
    const uint8_t* end = tbs.End();
    VDerElement e;
    if (!ReadAt(tbs.Content(), end, &e)) return false;
    // e is both source and target here: End() is evaluated before ReadAt writes the next element
    // into it.
    if (e.tag == kTagVersion && !ReadAt(e.End(), end, &e)) return false;
    for (int32_t i = 0; i < index; ++i)
        if (!ReadAt(e.End(), end, &e)) return false;
    *field = e;
    return true;
}

bool FindTbsField(const uint8_t* data, int32_t length, int32_t index, const uint8_t** field,
                  int32_t* fieldLength, uint8_t* tag) {
    if (!field || !fieldLength) return false;
    VDerElement outer, tbs, e;
    if (!ReadOuterAndTbs(data, length, &outer, &tbs) || !ReadTbsField(tbs, index, &e)) return false;
    *field = e.start;
    *fieldLength = e.Size();
    if (tag) *tag = e.tag;
    return true;
}

bool FindExtensions(const uint8_t* data, int32_t length, VDerElement* extensions, bool* present) {
    if (!extensions || !present) return false;
    *present = false;
    VDerElement outer, tbs, e;
    if (!ReadOuterAndTbs(data, length, &outer, &tbs)) return false;
    const uint8_t* end = tbs.End();
    if (!ReadAt(tbs.Content(), end, &e)) return false;
    if (e.tag == kTagVersion && !ReadAt(e.End(), end, &e)) return false;
    for (int32_t i = 0; i < 5; ++i)  // serialNumber is read; signature .. subjectPublicKeyInfo follow
        if (!ReadAt(e.End(), end, &e)) return false;
    const uint8_t* p = e.End();
    while (p < end) {
        if (!ReadAt(p, end, &e)) return false;
        if (e.tag != 0x81 && e.tag != 0x82) break;  // issuerUniqueID, subjectUniqueID
        p = e.End();
    }
    // Nothing is left after the unique identifiers: well formed, but without extensions, so
    // *present stays false.
    if (p == end) return true;
    if (e.tag != kTagExtensions || e.End() != end) return false;
    if (!ReadAt(e.Content(), e.End(), extensions) || extensions->tag != kTagSequence ||
        extensions->End() != e.End())
        return false;
    *present = true;
    return true;
}

int32_t ReadUnsignedInteger(const uint8_t* p, int32_t avail, uint8_t* out, int32_t capacity,
                            int32_t* outLength) {
    if (!p || !out || !outLength || avail < 2) return -1;
    uint8_t tag;
    int32_t header, content;
    if (!ReadHeader(p, avail, &tag, &header, &content) || tag != kTagInteger || content < 1) return -1;
    const uint8_t* bytes = p + header;
    int32_t count = content;
    // 02 02 00 FF yields the single octet FF and returns 4. A lone 00 is kept, so zero comes out
    // as one octet rather than none.
    if (count >= 2 && bytes[0] == 0x00) {
        ++bytes;
        --count;
    }
    if (count > capacity) return -1;
    for (int32_t i = 0; i < count; ++i) out[i] = bytes[i];
    *outLength = count;
    return header + content;
}

}  // namespace VDer
