/*
 * Splits a JPEG byte stream into marker segments, writes such segments back out, and supplies the
 * setup and colour steps that decoding shares. Parse fills the segment list and frame fields that
 * Serialize, HeaderFields and VJpegLoadFrame then read. A decode keeps its tables and sample
 * planes in one VJpegDecodeState: VJpegLoadFrame must run first, then VJpegSetReduction, and then
 * VJpegAllocPlanes, because each uses sizes set by the one before. Once the planes hold samples,
 * VJpegRgbaRows turns them into RGBA, either in one call or band by band. An optional output grid
 * picks single image columns and rows, and VJpegNeededBlocks marks the blocks that grid touches.
 */
#include "File/Image/VJpegFile.h"

#include "Base/Container/VVariantMap.h"
#include "File/Image/VJpegDecoder.h"
#include "File/Image/VJpegTables.h"
#include "File/Image/VJpegTransform.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
// Bounds the input of Parse and the output of Serialize, so sizes and positions up to this limit
// fit in int32_t.
constexpr int64_t kMaxInput = int64_t(1) << 30;
// At 4 bytes per RGBA pixel this limit gives 1 << 30 bytes, which still fits the uint32_t size
// passed to Allocate.
constexpr int64_t kMaxPixels = int64_t(1) << 28;
}  // namespace

VJpegFile::VJpegFile() = default;

VJpegFile::~VJpegFile() { Reset(); }

// Also clears the error, so a failure has to be recorded after this call.
void VJpegFile::Reset() {
    segments_.Free();
    firstScan_.Reset();
    width = height = 0;
    precision = componentCount = sofMarker = 0;
    SetLoaded(false);
    ClearError();
}

// Drops everything parsed so far, so a failed Parse leaves no half-filled object. SetError must
// come after Reset, which would otherwise wipe the code and message.
bool VJpegFile::Fail(int32_t code, const char* message) {
    Reset();
    SetError(code, message);
    return false;
}

// Capacity 8 first, then doubling; Parse stops at kMaxSegments entries.
bool VJpegFile::GrowSegments() { return segments_.EnsureRoom(); }

bool VJpegFile::ProbeBytes(const uint8_t* data, int32_t length) {
    return data != nullptr && length > 3 && data[0] == 0xff && data[1] == 0xd8;
}

// Walks the stream marker by marker and stores each segment with its payload, without the marker
// and length bytes. Frame fields come from the SOF segment, and entropy-coded bytes are attached
// to the SOS segment they follow. Any earlier result is discarded first, even if the new input
// turns out to be bad.
bool VJpegFile::Parse(const uint8_t* data, int32_t length) {
    Reset();
    if (data == nullptr || length <= 3) return Fail(kErrorTruncated, "JPEG too small");
    if (int64_t(length) > kMaxInput) return Fail(kErrorLimit, "JPEG file exceeds 1GB limit");
    if (data[0] != 0xff || data[1] != 0xd8)
        return Fail(kErrorNotThisFormat, "not a JPEG (missing SOI 0xFFD8)");
    const int32_t n = length;
    int32_t pos = 2;
    bool sawScan = false;
    bool sawFrame = false;
    for (;;) {
        // A stream that simply stops without EOI is accepted once at least one segment has been
        // stored.
        if (pos >= n) {
            if (sawScan || segments_.Count() > 0) break;
            return Fail(kErrorCorrupt, "no segments parsed");
        }
        if (data[pos] != 0xff) return Fail(kErrorCorrupt, "expected 0xFF marker prefix");
        while (pos < n && data[pos] == 0xff) pos++;
        // Repeated 0xFF bytes before a marker are fill. Running out of data inside them is
        // tolerated only after a scan.
        if (pos >= n) {
            if (sawScan) break;
            return Fail(kErrorCorrupt, "marker truncated");
        }
        uint8_t marker = data[pos++];
        // RSTn markers carry no length field, so reading one here would misplace every later
        // segment.
        if (marker >= 0xd0 && marker <= 0xd7) continue;
        if (marker == 0xd8) return Fail(kErrorCorrupt, "duplicate SOI in stream");
        // EOI ends the parse, and bytes after it are ignored.
        if (marker == 0xd9) break;
        if (n - pos < 2) return Fail(kErrorCorrupt, "marker length truncated");
        // The big-endian length counts its own two bytes: 00 11 means 17, hence 15 payload bytes.
        int32_t segLength = (data[pos] << 8) | data[pos + 1];
        if (segLength < 2) return Fail(kErrorCorrupt, "marker length < 2");
        // The preceding check guarantees n - pos >= 2, so the right side can't go negative, and
        // comparing by subtraction avoids overflow.
        if (segLength - 2 > n - pos - 2) return Fail(kErrorCorrupt, "marker data truncated");
        if (segments_.Count() >= kMaxSegments) return Fail(kErrorLimit, "too many segments (> 65536)");
        VJpegSegment* seg = GrowSegments() ? segments_.Emplace() : nullptr;
        if (!seg) return Fail(kErrorOutOfMemory, "alloc failed");
        const uint8_t* payload = data + pos + 2;
        int32_t payloadSize = segLength - 2;
        seg->marker = marker;
        if (payloadSize > 0) {
            seg->payload.InitFromBytes(payload, uint32_t(payloadSize));
            // A size mismatch is how a failed copy shows up, as InitFromBytes is not asked for a
            // result.
            if (seg->payload.Size() != uint32_t(payloadSize))
                return Fail(kErrorOutOfMemory, "alloc failed for segment data");
        }
        pos += segLength;
        // Only SOF0 to SOF2 set the frame fields. Other SOF types are stored as plain segments and
        // leave width and height at 0, which VJpegLoadFrame refuses.
        if (marker >= 0xc0 && marker <= 0xc2) {
            if (sawFrame) return Fail(kErrorCorrupt, "duplicate SOF in stream");
            sawFrame = true;
            if (payloadSize < 6) return Fail(kErrorCorrupt, "SOF too short");
            // Precision 12 can be parsed and serialized, but VJpegLoadFrame accepts only 8.
            if (payload[0] != 8 && payload[0] != 12)
                return Fail(kErrorLimit, "SOF precision must be 8 or 12");
            int32_t h = (payload[1] << 8) | payload[2];
            int32_t w = (payload[3] << 8) | payload[4];
            if (h == 0 || w == 0) return Fail(kErrorCorrupt, "SOF width/height cannot be 0");
            int32_t nc = payload[5];
            if (nc != 1 && nc != 3 && nc != 4) return Fail(kErrorLimit, "SOF numComponents must be 1/3/4");
            // Each component takes 3 bytes after the 6 fixed ones, so three components need 15.
            if (payloadSize < 6 + 3 * nc)
                return Fail(kErrorCorrupt, "SOF data truncated (need 6 + 3*nc byte)");
            precision = payload[0];
            height = uint16_t(h);
            width = uint16_t(w);
            componentCount = uint8_t(nc);
            sofMarker = marker;
        } else if (marker == 0xda) {
            // The entropy-coded data runs to the first marker other than RSTn (T.81 B.1.1.5).
            int32_t end = pos;
            // Stuffed FF 00 pairs and RSTn markers stay in the scan bytes. An FF followed by
            // another FF ends the scan, and the outer loop then skips the fill. A single FF as the
            // very last byte is kept as scan data.
            while (end < n) {
                if (data[end] == 0xff && end + 1 < n) {
                    uint8_t next = data[end + 1];
                    if (next != 0x00 && (next < 0xd0 || next > 0xd7)) break;
                }
                end++;
            }
            if (end > pos) {
                seg->scanBytes.InitFromBytes(data + pos, uint32_t(end - pos));
                if (seg->scanBytes.Size() != uint32_t(end - pos))
                    return Fail(kErrorOutOfMemory, "alloc failed for scan data");
            }
            // Only the first SOS sets firstScan_, even when its data is empty; later scans live
            // only in their own segments.
            if (!sawScan) firstScan_ = seg->scanBytes;
            sawScan = true;
            pos = end;
        }
    }
    SetLoaded(true);
    return true;
}

// Works in two passes, one adding up the exact size and one writing. Both must choose the same
// scan bytes for each SOS, or the writes would not match the allocation. Every failure returns an
// empty buffer.
VByteBuffer VJpegFile::Serialize() {
    VByteBuffer out;
    if (!IsLoaded() || segments_.Count() == 0) return out;
    // The 4 bytes are SOI and EOI; each segment adds 4 more for its marker and length.
    int64_t total = 4;
    bool firstSos = true;
    for (int32_t i = 0; i < segments_.Count(); i++) {
        const VJpegSegment& s = segments_[i];
        // The 16-bit length field includes itself, so 65535 - 2 is the largest payload it can
        // describe.
        if (s.payload.Size() > 65533) return out;
        total += 4 + s.payload.Size();
        if (s.marker == 0xda) {
            // A first SOS without bytes of its own falls back to firstScan_.
            total += (firstSos && s.scanBytes.Size() == 0) ? firstScan_.Size() : s.scanBytes.Size();
            firstSos = false;
        }
    }
    if (total > kMaxInput) return out;
    if (!out.Allocate(uint32_t(total))) return VByteBuffer();
    uint8_t* p = out.MutableData();
    *p++ = 0xff;
    *p++ = 0xd8;
    firstSos = true;
    for (int32_t i = 0; i < segments_.Count(); i++) {
        const VJpegSegment& s = segments_[i];
        uint32_t len = s.payload.Size() + 2;
        *p++ = 0xff;
        *p++ = s.marker;
        *p++ = uint8_t(len >> 8);
        *p++ = uint8_t(len);
        if (s.payload.Size()) memcpy(p, s.payload.Data(), s.payload.Size());
        p += s.payload.Size();
        if (s.marker == 0xda) {
            const VByteBuffer& scan = (firstSos && s.scanBytes.Size() == 0) ? firstScan_ : s.scanBytes;
            if (scan.Size()) memcpy(p, scan.Data(), scan.Size());
            p += scan.Size();
            firstSos = false;
        }
    }
    *p++ = 0xff;
    *p++ = 0xd9;
    return out;
}

// Returns a new map that the caller must release, or null if any entry could not be stored.
VVariantMap* VJpegFile::HeaderFields() {
    // Segment i has key 100 + i for its payload and 200 + i for its marker, so only the first 100
    // segments fit: from segment 100 on the payload keys would overwrite the marker keys. Key 6
    // still gives the full count.
    constexpr int32_t kSegmentKeys = 100;
    const int32_t described = segments_.Count() < kSegmentKeys ? segments_.Count() : kSegmentKeys;
    // Room for two entries per described segment plus the seven fixed keys, with some spare.
    auto* map = new VVariantMap(2 * described + 16);
    if (map == nullptr) return nullptr;
    bool ok = map->SetUInt16(1, width) && map->SetUInt16(2, height) && map->SetBool(3, precision) &&
              map->SetBool(4, componentCount) && map->SetBool(5, sofMarker) &&
              map->SetUInt32(6, uint32_t(segments_.Count())) && map->SetBytes(7, firstScan_);
    for (int32_t i = 0; ok && i < described; i++) {
        ok = map->SetBytes(uint32_t(100 + i), segments_[i].payload) &&
             map->SetBool(uint32_t(200 + i), segments_[i].marker);
    }
    if (!ok) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}

// Returns the first match in stream order, or null. The pointer refers into segments_, so it must
// not be kept across Reset or another Parse.
const VJpegSegment* VJpegFile::FindSegment(uint8_t marker) const {
    for (int32_t i = 0; i < segments_.Count(); i++) {
        if (segments_[i].marker == marker) return &segments_[i];
    }
    return nullptr;
}

// Removes stuffing, fill bytes and restart markers, and records where each restart interval
// begins. Interval k spans offsets[k] to offsets[k + 1] in out, so offsets has one entry more than
// the returned count. For example, 11 FF 00 22 FF D0 33 gives 11 FF 22 33, offsets 0, 3, 4 and a
// return of 2. The caller owns offsets; a return of 0 means failure and leaves it null.
int32_t VJpegPrepareScanData(const VByteBuffer& scan, VByteBuffer& out, int32_t*& offsets) {
    offsets = nullptr;
    const uint8_t* s = scan.Data();
    const uint32_t n = scan.Size();
    int64_t restarts = 0;
    // Counts restart pairs over the whole input, including any after a marker that stops the copy
    // below. The count is therefore an upper bound on the restarts the copy meets, and surplus
    // intervals end up empty.
    for (uint32_t i = 0; i + 1 < n; i++) {
        if (s[i] == 0xff && s[i + 1] >= 0xd0 && s[i + 1] <= 0xd7) restarts++;
    }
    // Keeps the offset array, restarts + 2 entries of 4 bytes, within 1 << 30 bytes.
    if (restarts + 2 > (int64_t(1) << 28)) return 0;
    int32_t intervals = int32_t(restarts + 1);
    VByteBuffer buf;
    if (n > 0) {
        // Unstuffing never lengthens the data, so n bytes are enough.
        if (!buf.Allocate(n)) return 0;
    }
    offsets = static_cast<int32_t*>(VMalloc(size_t(intervals + 1) * sizeof(int32_t)));
    if (offsets == nullptr) return 0;
    uint8_t* o = n > 0 ? buf.MutableData() : nullptr;
    uint32_t len = 0;
    int32_t next = 1;
    offsets[0] = 0;
    uint32_t i = 0;
    while (i < n) {
        uint8_t b = s[i];
        if (b != 0xff) {
            o[len++] = b;
            i++;
            continue;
        }
        // A final FF with nothing after it is dropped.
        if (i + 1 >= n) break;
        uint8_t c = s[i + 1];
        if (c == 0x00) {
            o[len++] = 0xff;
            i += 2;
        } else if (c == 0xff) {
            // Advances by one byte only, because the second FF may itself begin a marker or a
            // stuffed pair.
            i++;
        } else if (c >= 0xd0 && c <= 0xd7) {
            // The interval ends at the current output length, and the marker itself is not copied.
            if (next <= intervals) offsets[next++] = int32_t(len);
            i += 2;
        } else {
            break;
        }
    }
    while (next <= intervals) offsets[next++] = int32_t(len);
    if (n > 0) buf.Truncate(len);
    out = buf;
    return intervals;
}

// ---- shared decoding helpers ----

VJpegDecodeState::~VJpegDecodeState() {
    // Huffman tables come from VNew and planes from VMalloc, so each kind goes back through its
    // matching call. This also cleans up after a setup step that failed halfway.
    for (auto*& t : huff) {
        VDelete(t);
        t = nullptr;
    }
    for (auto& c : comp) {
        VFree(c.plane);
        c.plane = nullptr;
    }
}

// Reads the component list from the SOF segment and derives the MCU grid. The range checks matter
// later: sampling factors of 1 to 4 keep the divisions by h, v, hmax and vmax valid, and
// quantTable stays within the four tables.
bool VJpegLoadFrame(const VJpegFile& file, VJpegDecodeState& st) {
    if (!file.IsLoaded() || file.width == 0 || file.height == 0) return false;
    // Two 16-bit sides can multiply to more than int32_t holds, so the product is taken in 64
    // bits.
    if (int64_t(file.width) * file.height > kMaxPixels || file.precision != 8) return false;
    const VJpegSegment* sof = file.FindSegment(file.sofMarker);
    if (sof == nullptr || file.sofMarker < 0xc0 || file.sofMarker > 0xc2) return false;
    int32_t nc = file.componentCount;
    if (nc != 1 && nc != 3 && nc != 4) return false;
    if (sof->payload.Size() < uint32_t(6 + 3 * nc)) return false;
    const uint8_t* p = sof->payload.Data() + 6;
    st.componentCount = nc;
    st.hmax = st.vmax = 1;
    for (int32_t i = 0; i < nc; i++) {
        VJpegComponent& c = st.comp[i];
        c.id = p[3 * i];
        // Horizontal sampling is the high nibble and vertical the low one: 0x21 means h = 2, v =
        // 1.
        c.h = p[3 * i + 1] >> 4;
        c.v = p[3 * i + 1] & 15;
        c.quantTable = p[3 * i + 2];
        c.dcTable = c.acTable = 0;
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quantTable > 3) return false;
        if (c.h > st.hmax) st.hmax = c.h;
        if (c.v > st.vmax) st.vmax = c.v;
    }
    // Rounds up to whole MCUs. With width 100 and hmax 2 this is (100 + 16 - 1) / 16 = 7 MCUs,
    // covering 112 pixels.
    st.mcux = (file.width + 8 * st.hmax - 1) / (8 * st.hmax);
    st.mcuy = (file.height + 8 * st.vmax - 1) / (8 * st.vmax);
    return true;
}

// Loads every table in the segment, as one DQT may hold several. Coefficients stay in zigzag
// order; VJpegNaturalQuant reorders them. Tables read before a failure remain loaded.
bool VJpegLoadDqt(VJpegDecodeState& st, const VByteBuffer& payload) {
    const uint8_t* p = payload.Data();
    uint32_t n = payload.Size();
    uint32_t pos = 0;
    while (pos < n) {
        uint32_t pq = p[pos] >> 4;
        uint32_t tq = p[pos] & 15;
        if (tq > 3) return false;
        // Entries take one byte when pq is 0 and two big-endian bytes otherwise.
        uint32_t need = pq == 0 ? 64 : 128;
        if (n - pos - 1 < need) return false;
        const uint8_t* q = p + pos + 1;
        for (int k = 0; k < 64; k++) st.quant[tq][k] = pq == 0 ? q[k] : (q[2 * k] << 8) | q[2 * k + 1];
        st.quantDefined[tq] = 1;
        pos += 1 + need;
    }
    return true;
}

// Loads every table in the segment. A table header is 17 bytes, one for class and slot and 16 code
// counts, and a tail shorter than that is ignored.
bool VJpegLoadDht(VJpegDecodeState& st, const VByteBuffer& payload) {
    const uint8_t* p = payload.Data();
    uint32_t n = payload.Size();
    if (n <= 16) return true;
    uint32_t pos = 0;
    while (n - pos >= 17) {
        uint32_t tc = p[pos] >> 4;
        uint32_t th = p[pos] & 15;
        if (th > 3) return false;
        uint32_t total = 0;
        for (int i = 0; i < 16; i++) total += p[pos + 1 + i];
        // The loop condition guarantees n - pos >= 17, so the unsigned subtraction can't wrap.
        if (total > 256 || n - pos - 17 < total) return false;
        // DC tables use slots 0 to 3 and AC tables 4 to 7, so an AC table with th = 2 goes to slot
        // 6.
        int32_t slot = int32_t(tc == 0 ? th : 4 + th);
        // A redefined table reuses its existing object, which the build call clears and refills.
        if (st.huff[slot] == nullptr) {
            st.huff[slot] = VNew<VJpegHuffmanTable>();
            if (st.huff[slot] == nullptr) return false;
        }
        VByteBuffer bits = VByteBuffer::FromBytes(p + pos + 1, 16);
        VByteBuffer values = VByteBuffer::FromBytes(p + pos + 17, total);
        if (bits.Size() != 16 || (total > 0 && values.Size() != total)) return false;
        VJpegBuildHuffmanTable(st.huff[slot], int32_t(th), bits, values);
        pos += 17 + total;
    }
    return true;
}

// Sets how many samples per side each 8x8 block yields. The reduction must be 1, 2, 4 or 8, giving
// 8, 4, 2 or 1. Subsampled components keep more samples where they can, which saves upsampling:
// for 4:2:0 at reduction 2, luma blocks become 4 and chroma blocks 8, so both have 8 samples per
// MCU side.
void VJpegSetReduction(VJpegDecodeState& st, int32_t reduction) {
    st.blockSize = 8 / reduction;
    for (int32_t i = 0; i < st.componentCount; i++) {
        VJpegComponent& c = st.comp[i];
        int32_t coarser = 1;
        // Doubling needs whole sampling ratios and room in both directions. In 4:2:2 chroma is
        // coarser only horizontally, so its factor stays 1.
        if (st.hmax % c.h == 0 && st.vmax % c.v == 0)
            while (coarser * 2 <= st.hmax / c.h && coarser * 2 <= st.vmax / c.v) coarser *= 2;
        c.blockSize = std::min(8, st.blockSize * coarser);
    }
}

// Allocates one plane per component, either for the whole image or for a single MCU row that is
// reused. It expects planes not yet allocated, since c.plane is overwritten. Planes obtained
// before a failure are freed by the state's destructor.
bool VJpegAllocPlanes(VJpegDecodeState& st, bool oneMcuRow) {
    for (int32_t i = 0; i < st.componentCount; i++) {
        VJpegComponent& c = st.comp[i];
        int64_t w = int64_t(st.mcux) * c.h * c.blockSize;
        int64_t h = int64_t(oneMcuRow ? 1 : st.mcuy) * c.v * c.blockSize;
        if (w * h > (int64_t(1) << 30)) return false;
        c.plane = static_cast<uint8_t*>(VMalloc(size_t(w * h)));
        if (c.plane == nullptr) return false;
        // 128 is the neutral chroma value and mid grey for luma, so blocks that are never written
        // show as plain grey.
        memset(c.plane, 128, size_t(w * h));
        c.planeWidth = int32_t(w);
        c.planeHeight = int32_t(h);
    }
    return true;
}

void VJpegNaturalQuant(const VJpegDecodeState& st, int32_t tq, int32_t out[64]) {
    for (int k = 0; k < 64; k++) out[kJpegZigzagToNatural[k]] = st.quant[tq & 3][k];
}

namespace {

// One YCbCr sample to an RGBA pixel (T.871 in 16-bit fixed point, the values of the colour tables
// computed inline so that the row loops vectorise). The sums stay within -256..639, where clamping
// is what the range table does.
__attribute__((always_inline)) inline uint32_t YccPixel(int32_t yy, int32_t cbSample, int32_t crSample) {
    auto clamp = [](int32_t v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    const int32_t cb = cbSample - 128;
    const int32_t cr = crSample - 128;
    // The factors are scaled by 65536 (91881 is about 1.402), and adding 32768 rounds to nearest.
    // With yy = 100 and cr = 100 the red term is 9220868 >> 16 = 140, so r = 240.
    const uint32_t r = clamp(yy + ((91881 * cr + 32768) >> 16));
    const uint32_t g = clamp(yy + ((32768 - 22554 * cb - 46802 * cr) >> 16));
    const uint32_t b = clamp(yy + ((116130 * cb + 32768) >> 16));
    // Red sits in the lowest byte, so on a little-endian machine the copied word lies in memory as
    // R, G, B, A.
    return r | g << 8 | b << 16 | 0xff000000u;
}

// One row of YCbCr samples to RGBA. Chroma rows are read at x >> shift: 0 for full width, 1 for
// half width.
template <int kShiftCb, int kShiftCr>
void YccRowToRgba(const uint8_t* __restrict yRow, const uint8_t* __restrict cbRow,
                  const uint8_t* __restrict crRow, uint8_t* __restrict d, int32_t w) {
    for (int32_t x = 0; x < w; x++) {
        const uint32_t px = YccPixel(yRow[x], cbRow[x >> kShiftCb], crRow[x >> kShiftCr]);
        memcpy(d + 4 * x, &px, 4);
    }
}

// The same through a column table per component: output column x reads column c0[x] of the luma
// row and c1[x], c2[x] of the chroma rows.
void YccGatherRowToRgba(const uint8_t* __restrict yRow, const uint8_t* __restrict cbRow,
                        const uint8_t* __restrict crRow, const int32_t* __restrict c0,
                        const int32_t* __restrict c1, const int32_t* __restrict c2, uint8_t* __restrict d,
                        int32_t w) {
    for (int32_t x = 0; x < w; x++) {
        const uint32_t px = YccPixel(yRow[c0[x]], cbRow[c1[x]], crRow[c2[x]]);
        memcpy(d + 4 * x, &px, 4);
    }
}

// The chroma shift of component c when its columns are those of luma or half of them; -1 otherwise.
int32_t ChromaShift(const VJpegDecodeState& st, int32_t c) {
    // Compares samples per MCU width. For 4:2:0 at full size luma has 16 and chroma 8, giving
    // shift 1; at reduction 2 both have 8, giving 0. Luma must span the full width itself, because
    // the row loops read it at x directly.
    const int32_t frame = st.hmax * st.blockSize;
    if (st.comp[0].h * st.comp[0].blockSize != frame) return -1;
    if (st.comp[c].h * st.comp[c].blockSize == frame) return 0;
    if (st.comp[c].h * st.comp[c].blockSize * 2 == frame) return 1;
    return -1;
}

}  // namespace

VJpegRgbaRows::~VJpegRgbaRows() { VFree(cols_); }

// Sizes the output, chooses the colour path and builds the column lookup. The state must already
// have its frame and reduction set, and a grid is expected to have passed VJpegGridFits.
bool VJpegRgbaRows::Begin(const VJpegFile& file, const VJpegDecodeState& st, const VJpegOutputGrid* grid) {
    const int32_t reduction = 8 / st.blockSize;
    // Grid entries are full-size pixel positions, so they can't be combined with a reduced decode.
    if (grid != nullptr && reduction != 1) return false;
    const int32_t imageHeight = VJpegFile::ReducedSide(file.height, reduction);
    const int32_t w = grid != nullptr ? grid->width : VJpegFile::ReducedSide(file.width, reduction);
    const int32_t h = grid != nullptr ? grid->height : imageHeight;
    const int32_t nc = st.componentCount;
    // Adobe APP14 (its transform byte at offset 11): 0 stores the components untransformed (RGB or
    // CMYK), 2 marks YCCK; without the segment three components are YCbCr and four YCCK.
    int32_t transform = -1;
    for (int32_t i = 0; i < file.SegmentCount(); i++) {
        const VJpegSegment* s = file.SegmentAt(i);
        // The size test makes the read of byte 11 valid. If several Adobe segments exist, the last
        // one decides.
        if (s->marker == 0xee && s->payload.Size() >= 12 && memcmp(s->payload.Data(), "Adobe", 5) == 0) {
            transform = s->payload.Data()[11];
        }
    }
    untransformed_ = nc > 1 && transform == 0;
    rl_ = VJpegRangeLimit();
    if (rl_ == nullptr) return false;
    if (nc > 1 && !untransformed_ && !VJpegGetColorTables(ct_)) return false;

    if (!result_.Allocate(uint32_t(int64_t(w) * h * 4))) return false;
    VFree(cols_);
    cols_ = static_cast<int32_t*>(VMalloc(size_t(nc) * size_t(w) * sizeof(int32_t)));
    if (cols_ == nullptr) return false;
    for (int32_t c = 0; c < nc; c++) {
        for (int32_t x = 0; x < w; x++) {
            const int32_t column = grid != nullptr ? grid->columns[x] : x;
            // Maps an output column to a plane column. For 4:2:0 chroma at full size, column 5
            // becomes 5 * 1 * 8 / (2 * 8) = 2.
            cols_[c * w + x] = int32_t(int64_t(column) * st.comp[c].h * st.comp[c].blockSize /
                                       (int64_t(st.hmax) * st.blockSize));
        }
    }
    // Borrowed, not copied: the grid's rows must stay alive until the last Convert.
    rows_ = grid != nullptr ? grid->rows : nullptr;
    // Three components whose chroma has the luma's columns or half of them (4:4:4, 4:2:2, 4:2:0,
    // 4:4:0): rows without the column table, unless a grid picks the columns.
    shiftCb_ = nc == 3 ? ChromaShift(st, 1) : -1;
    shiftCr_ = nc == 3 ? ChromaShift(st, 2) : -1;
    width_ = w;
    height_ = h;
    imageHeight_ = imageHeight;
    return true;
}

// Converts image rows y0 to y1 - 1 and may be called once per band. first[c] is the component row
// held at the top of plane c: zero for full planes, the band's starting row when the plane holds
// one MCU row.
void VJpegRgbaRows::Convert(const VJpegDecodeState& st, int32_t y0, int32_t y1, const int32_t first[4]) {
    const int32_t w = width_;
    const int32_t nc = st.componentCount;
    if (y0 < 0) y0 = 0;
    if (y1 > imageHeight_) y1 = imageHeight_;
    // The output rows that take their pixels from image rows y0 .. y1 - 1.
    const int32_t* const gridRows = rows_;
    int32_t v0 = y0, v1 = y1;
    if (gridRows != nullptr) {
        // The binary search needs ascending grid rows. With rows 0, 2, 2, 5 and a band of 2 to 5,
        // v0 is 1 and v1 is 3, so both copies of row 2 are written. Adjacent bands neither overlap
        // nor leave gaps.
        v0 = int32_t(std::lower_bound(gridRows, gridRows + height_, y0) - gridRows);
        v1 = int32_t(std::lower_bound(gridRows + v0, gridRows + height_, y1) - gridRows);
    }
    const bool gathered = gridRows != nullptr;
    const bool untransformed = untransformed_;
    const int32_t shiftCb = gathered ? -1 : shiftCb_;
    const int32_t shiftCr = gathered ? -1 : shiftCr_;
    const uint8_t* rl = rl_;
    uint8_t* o = result_.MutableData();
    // Locals the byte stores below cannot alias, so the compiler keeps them in registers.
    const int32_t* const crR = ct_.crR;
    const int32_t* const cbB = ct_.cbB;
    const int32_t* const crG = ct_.crG;
    const int32_t* const cbG = ct_.cbG;
    const int32_t* const c0 = cols_;
    const int32_t* const c1 = cols_ + w;
    const int32_t* const c2 = cols_ + 2 * w;
    // cols_ holds only nc * w entries, so c1 to c3 may be read only when that component exists.
    const int32_t* const c3 = cols_ + 3 * w;
    for (int32_t v = v0; v < v1; v++) {
        const int32_t y = gathered ? gridRows[v] : v;
        const uint8_t* r0 = nullptr;
        const uint8_t* r1 = nullptr;
        const uint8_t* r2 = nullptr;
        const uint8_t* r3 = nullptr;
        const uint8_t** rows[4] = {&r0, &r1, &r2, &r3};
        for (int32_t c = 0; c < nc; c++) {
            // Scales the image row to the component's row, then makes it relative to the plane's
            // start. For 4:2:0 chroma, y = 37 gives 37 * 8 / 16 = 18; with first[c] = 16 that is
            // plane row 2.
            const VJpegComponent& cc = st.comp[c];
            *rows[c] =
                cc.plane + (int64_t(y) * cc.v * cc.blockSize / (int64_t(st.vmax) * st.blockSize) - first[c]) *
                               cc.planeWidth;
        }
        uint8_t* d = o + int64_t(v) * w * 4;
        if (nc == 1) {
            for (int32_t x = 0; x < w; x++) {
                // A lone component defines hmax itself, so without a grid its plane columns equal
                // the output columns.
                uint32_t s = r0[gathered ? c0[x] : x];
                uint32_t px = s | s << 8 | s << 16 | 0xff000000u;
                memcpy(d + 4 * x, &px, 4);
            }
        } else if (untransformed) {
            for (int32_t x = 0; x < w; x++) {
                uint32_t r = r0[c0[x]], g = r1[c1[x]], b = r2[c2[x]];
                if (nc == 4) {
                    uint32_t k = r3[c3[x]];
                    // K scales the colour, with 255 leaving it unchanged: 200 with k = 128 becomes
                    // 100.
                    r = r * k / 255;
                    g = g * k / 255;
                    b = b * k / 255;
                }
                uint32_t px = r | g << 8 | b << 16 | 0xff000000u;
                memcpy(d + 4 * x, &px, 4);
            }
        } else if (nc == 3 && gathered) {
            YccGatherRowToRgba(r0, r1, r2, c0, c1, c2, d, w);
        } else if (nc == 3 && shiftCb >= 0 && shiftCr >= 0) {
            // The shifts are template arguments, so each combination gets its own loop with a
            // constant shift.
            if (shiftCb == 0 && shiftCr == 0) YccRowToRgba<0, 0>(r0, r1, r2, d, w);
            else if (shiftCb == 1 && shiftCr == 1) YccRowToRgba<1, 1>(r0, r1, r2, d, w);
            else if (shiftCb == 0) YccRowToRgba<0, 1>(r0, r1, r2, d, w);
            else YccRowToRgba<1, 0>(r0, r1, r2, d, w);
        } else {
            // Handles four components and chroma sampling that the shift loops can't express.
            for (int32_t x = 0; x < w; x++) {
                int32_t yy = r0[c0[x]], cb = r1[c1[x]], cr = r2[c2[x]];
                uint32_t r = rl[yy + crR[cr]];
                // Both green terms stay in fixed point until they are added, so rounding happens
                // once; the red and blue tables already hold whole values.
                uint32_t g = rl[yy + ((cbG[cb] + crG[cr]) >> 16)];
                uint32_t b = rl[yy + cbB[cb]];
                if (nc == 4) {
                    uint32_t k = r3[c3[x]];
                    r = r * k / 255;
                    g = g * k / 255;
                    b = b * k / 255;
                }
                uint32_t px = r | g << 8 | b << 16 | 0xff000000u;
                memcpy(d + 4 * x, &px, 4);
            }
        }
    }
}

// Checks what the grid's users index with and don't check again. Rows must ascend, with repeats
// allowed, for the binary search in Convert; columns may come in any order.
bool VJpegGridFits(const VJpegFile& file, const VJpegOutputGrid& grid) {
    if (grid.columns == nullptr || grid.rows == nullptr || grid.width < 1 || grid.height < 1 ||
        int64_t(grid.width) * grid.height > kMaxPixels)
        return false;
    for (int32_t x = 0; x < grid.width; x++) {
        if (grid.columns[x] < 0 || grid.columns[x] >= file.width) return false;
    }
    for (int32_t y = 0; y < grid.height; y++) {
        if (grid.rows[y] < 0 || grid.rows[y] >= file.height || (y > 0 && grid.rows[y] < grid.rows[y - 1]))
            return false;
    }
    return true;
}

VJpegNeededBlocks::~VJpegNeededBlocks() {
    for (int32_t c = 0; c < 4; c++) {
        VFree(columns_[c]);
        VFree(rows_[c]);
    }
}

// Marks per component the block columns and block rows that a grid reads. Without a grid it
// succeeds and builds no maps.
bool VJpegNeededBlocks::Begin(const VJpegDecodeState& st, const VJpegOutputGrid* grid) {
    if (grid == nullptr) return true;
    for (int32_t c = 0; c < st.componentCount; c++) {
        const VJpegComponent& cc = st.comp[c];
        const int64_t blocksWide = int64_t(st.mcux) * cc.h, blocksHigh = int64_t(st.mcuy) * cc.v;
        columns_[c] = static_cast<uint8_t*>(VCalloc(size_t(blocksWide), 1));
        rows_[c] = static_cast<uint8_t*>(VCalloc(size_t(blocksHigh), 1));
        if (columns_[c] == nullptr || rows_[c] == nullptr) return false;
        // The plane sample an image pixel reads, as VJpegRgbaRows reads it.
        for (int32_t x = 0; x < grid->width; x++) columns_[c][grid->columns[x] * cc.h / st.hmax / 8] = 1;
        // Grids are used only at full size, where blocks are 8 samples wide and high. For 4:2:0
        // chroma, image row 100 reads sample row 50, which lies in block row 6.
        for (int32_t y = 0; y < grid->height; y++) rows_[c][grid->rows[y] * cc.v / st.vmax / 8] = 1;
    }
    return true;
}

// Converts planes that hold the whole image, hence the zero row offsets. On failure out is left
// untouched.
bool VJpegPlanesToRgba(const VJpegFile& file, const VJpegDecodeState& st, VByteBuffer& out,
                       const VJpegOutputGrid* grid) {
    VJpegRgbaRows rows;
    if (!rows.Begin(file, st, grid)) return false;
    const int32_t first[4] = {};
    // For a reduced decode file.height exceeds the output height, and Convert clamps it.
    rows.Convert(st, 0, file.height, first);
    out = rows.Result();
    return true;
}
