// Sequential Huffman decoding (T.81 Annex F) of SOF0 and SOF1 frames with 8-bit samples.
#include "File/Image/VJpegDecoder.h"
#include "File/Image/VJpegEntropy.h"
#include "File/Image/VJpegFile.h"
#include "File/Image/VJpegTables.h"
#include "File/Image/VJpegTransform.h"

#include <cstring>

namespace {

// One block (T.81 F.2.2): false when a symbol cannot be decoded or the DC category exceeds 11.
inline bool DecodeBlock(VJpegBitStream& s, const VJpegHuffmanTable* dc, const VJpegHuffmanTable* ac,
                        int32_t& predictor, int16_t coef[64]) {
    uint8_t sym;
    if (!VJpegDecodeHuffmanFast(dc, s, sym) || sym > 11) return false;
    int32_t t = sym;
    int32_t diff = t ? VJpegExtend(int(s.Read(t)), t) : 0;
    predictor += diff;
    coef[0] = int16_t(predictor);
    for (int32_t k = 1; k < 64;) {
        if (!VJpegDecodeHuffmanFast(ac, s, sym)) return false;
        int32_t r = sym >> 4;
        int32_t size = sym & 15;
        if (size) {
            k += r;
            if (k > 63) break;
            coef[kJpegZigzagToNatural[k]] = int16_t(VJpegExtend(int(s.Read(size)), size));
            k++;
        } else if (sym == 0xf0) {
            k += 16;
        } else {
            break;
        }
    }
    return true;
}

}  // namespace

bool VJpegFile::DecodeRgba(VByteBuffer& out, const VJpegOutputGrid* grid, int32_t reduction) {
    if (!IsLoaded() || width == 0 || height == 0 || int64_t(width) * height > (int64_t(1) << 28) ||
        precision != 8) {
        return false;
    }
    if (reduction != 1 && (grid != nullptr || (reduction != 2 && reduction != 4 && reduction != 8)))
        return false;
    if (sofMarker == 0xc2) return DecodeProgressive(out, grid, reduction);
    if (sofMarker != 0xc0 && sofMarker != 0xc1) return false;
    if (grid != nullptr && !VJpegGridFits(*this, *grid)) return false;
    VJpegDecodeState st;
    if (!VJpegLoadFrame(*this, st)) return false;
    VJpegSetReduction(st, reduction);
    const int32_t bs = st.blockSize;

    for (int32_t i = 0; i < segments_.Count(); i++) {
        if (segments_[i].marker == 0xdb && !VJpegLoadDqt(st, segments_[i].payload)) return false;
    }
    for (int32_t i = 0; i < segments_.Count(); i++) {
        if (segments_[i].marker == 0xc4 && !VJpegLoadDht(st, segments_[i].payload)) return false;
    }
    const VJpegSegment* dri = FindSegment(0xdd);
    if (dri != nullptr && dri->payload.Size() >= 2)
        st.restartInterval = (dri->payload.Data()[0] << 8) | dri->payload.Data()[1];

    const VJpegSegment* sos = FindSegment(0xda);
    if (sos == nullptr || sos->payload.Size() < 1) return false;
    const uint8_t* sp = sos->payload.Data();
    int32_t ns = sp[0];
    if (ns != st.componentCount || sos->payload.Size() < uint32_t(2 * ns + 4)) return false;
    for (int32_t j = 0; j < ns; j++) {
        for (int32_t c = 0; c < st.componentCount; c++) {
            if (st.comp[c].id == sp[1 + 2 * j]) {
                st.comp[c].dcTable = sp[2 + 2 * j] >> 4;
                st.comp[c].acTable = sp[2 + 2 * j] & 15;
            }
        }
    }
    const VJpegHuffmanTable* dcT[4];
    const VJpegHuffmanTable* acT[4];
    int32_t quant[4][64];
    for (int32_t c = 0; c < st.componentCount; c++) {
        VJpegComponent& cc = st.comp[c];
        if (!st.quantDefined[cc.quantTable]) return false;
        dcT[c] = st.Dc(cc.dcTable);
        acT[c] = st.Ac(cc.acTable);
        if (dcT[c] == nullptr || acT[c] == nullptr) return false;
        VJpegNaturalQuant(st, cc.quantTable, quant[c]);
    }
    // Planes of one MCU row (one row of blocks for a single component), converted to RGBA as soon
    // as the row is decoded: the samples never leave the cache and only the RGBA image is large.
    if (!VJpegAllocPlanes(st, true)) return false;
    const uint8_t* rl = VJpegRangeLimitCentered();
    if (rl == nullptr) return false;
    VJpegRgbaRows rgba;
    if (!rgba.Begin(*this, st, grid)) return false;
    VJpegNeededBlocks needed;
    if (!needed.Begin(st, grid)) return false;

    VByteBuffer data;
    int32_t* offsets = nullptr;
    int32_t intervals = VJpegPrepareScanData(firstScan_, data, offsets);
    if (intervals == 0) {
        VFree(offsets);
        return false;
    }
    const bool single = st.componentCount == 1;
    const int32_t bw = (width + 7) / 8;
    const int32_t bh = (height + 7) / 8;
    const int64_t units = single ? int64_t(bw) * bh : int64_t(st.mcux) * st.mcuy;
    // A row of units: bw blocks of 8 image rows (single), or mcux MCUs of Vmax x 8 image rows.
    const int64_t rowUnits = single ? bw : st.mcux;
    const int32_t rows = single ? bh : st.mcuy;
    // In rows of the (reduced) output.
    const int32_t rowHeight = single ? bs : st.vmax * bs;
    // Converts MCU row r from the planes; first[c] is the plane's first sample row in component rows.
    auto convertRow = [&](int32_t r) {
        int32_t first[4] = {};
        for (int32_t c = 0; c < st.componentCount; c++)
            first[c] = single ? r * bs : r * st.comp[c].v * st.comp[c].blockSize;
        rgba.Convert(st, r * rowHeight, (r + 1) * rowHeight, first);
    };
    // Samples a damaged scan does not reach stay 128, as in a plane filled before decoding.
    auto clearPlanes = [&st]() {
        for (int32_t c = 0; c < st.componentCount; c++)
            memset(st.comp[c].plane, 128, size_t(st.comp[c].planeWidth) * size_t(st.comp[c].planeHeight));
    };
    const int64_t ri = st.restartInterval;
    VJpegBitStream s;
    alignas(32) int16_t coef[64];
    bool stop = false;
    int32_t stopRow = rows - 1;  // the row the walk ends in
    for (int64_t u = 0; u < units && !stop; u++) {
        if (u > 0 && u % rowUnits == 0) {
            convertRow(int32_t(u / rowUnits) - 1);
            clearPlanes();
        }
        if (u == 0 || (ri > 0 && u % ri == 0)) {
            int64_t k = ri > 0 ? u / ri : 0;
            if (k < intervals) {
                s.Init(data.Data(), uint32_t(offsets[k]), uint32_t(offsets[k + 1]));
            } else {
                s.Init(data.Data(), 0, 0);
            }
            for (int32_t c = 0; c < st.componentCount; c++) st.comp[c].dcPredictor = 0;
        }
        if (single) {
            VJpegComponent& cc = st.comp[0];
            int32_t bx = int32_t(u % bw);
            memset(coef, 0, sizeof(coef));
            if (!DecodeBlock(s, dcT[0], acT[0], cc.dcPredictor, coef)) {
                stop = true;
                stopRow = int32_t(u / rowUnits);
                break;
            }
            if (needed.Needed(0, bx, u / bw))
                VJpegBlockToPlane(cc, coef, quant[0], cc.plane + bx * bs, cc.planeWidth, rl);
            continue;
        }
        int32_t mx = int32_t(u % st.mcux);
        int32_t my = int32_t(u / st.mcux);
        for (int32_t c = 0; c < st.componentCount && !stop; c++) {
            VJpegComponent& cc = st.comp[c];
            for (int32_t r = 0; r < cc.v && !stop; r++) {
                for (int32_t col = 0; col < cc.h; col++) {
                    memset(coef, 0, sizeof(coef));
                    if (!DecodeBlock(s, dcT[c], acT[c], cc.dcPredictor, coef)) {
                        stop = true;
                        stopRow = int32_t(u / rowUnits);
                        break;
                    }
                    if (!needed.Needed(c, int64_t(mx) * cc.h + col, int64_t(my) * cc.v + r)) continue;
                    int64_t x = int64_t(mx * cc.h + col) * cc.blockSize;
                    int64_t y = int64_t(r) * cc.blockSize;
                    VJpegBlockToPlane(cc, coef, quant[c], cc.plane + y * cc.planeWidth + x, cc.planeWidth,
                                      rl);
                }
            }
        }
    }
    VFree(offsets);
    // The row the walk ended in (complete or cut short), then any rows a damaged scan left grey.
    convertRow(stopRow);
    if (stopRow + 1 < rows) clearPlanes();
    for (int32_t r = stopRow + 1; r < rows; r++) convertRow(r);
    out = rgba.Result();
    return true;
}

VByteBuffer VJpegFile::ToRgba() {
    VByteBuffer out;
    if (!DecodeRgba(out)) return VByteBuffer();
    return out;
}
