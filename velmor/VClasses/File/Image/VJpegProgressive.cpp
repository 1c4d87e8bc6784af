// Progressive Huffman decoding (T.81 Annex G) of SOF2 frames with 8-bit samples.
#include "File/Image/VJpegDecoder.h"
#include "File/Image/VJpegEntropy.h"
#include "File/Image/VJpegFile.h"
#include "File/Image/VJpegTables.h"
#include "File/Image/VJpegTransform.h"

#include <cstring>

namespace {
// A scan can walk every block of the frame however few bytes it holds, so this bounds the decoding
// time; the 513th SOS segment fails the decode.
constexpr int32_t kMaxScans = 512;
}  // namespace

// T.81 G.1.2.1: the first DC scan of a block.
void VJpegDecodeDcFirst(VJpegBitStream& s, const VJpegHuffmanTable* dc, int16_t* block, int32_t al,
                        int32_t& predictor) {
    uint8_t sym;
    // Difference categories for 8-bit samples end at 11. On a bad code the block and the predictor
    // stay as they were.
    if (!VJpegDecodeHuffmanFast(dc, s, sym) || sym > 11) return;
    int32_t diff = sym ? VJpegExtend(int(s.Read(sym)), sym) : 0;
    predictor += diff;
    // The predictor stays unshifted and only the stored value is scaled: -3 with al = 1 stores -6.
    // The unsigned shift keeps negative values defined.
    block[0] = int16_t(uint32_t(predictor) << al);
}

// T.81 G.1.2.2: the first AC scan of a band.
void VJpegDecodeAcFirst(VJpegBitStream& s, const VJpegHuffmanTable* ac, int16_t* block, int32_t ss,
                        int32_t se, int32_t al, int32_t& eobrun) {
    if (eobrun > 0) {
        eobrun--;
        return;
    }
    for (int32_t k = ss; k <= se;) {
        uint8_t sym;
        if (!VJpegDecodeHuffmanFast(ac, s, sym)) return;
        int32_t r = sym >> 4, size = sym & 15;
        if (size) {
            // Symbol 0x21 at k = 1 skips two zeros to k = 3, reads one bit, stores plus or minus 1
            // << al there and goes on at 4. The check below keeps a long run from writing past the
            // band.
            k += r;
            if (k > se) return;
            block[k] = int16_t(uint32_t(VJpegExtend(int(s.Read(size)), size)) << al);
            k++;
        } else if (r < 15) {
            // The run leaves this block out: r = 3 with extra bits 5 gives 7 + 5 = 12 further
            // blocks.
            eobrun = int32_t((1u << r) - 1 + s.Read(r));
            return;
        } else {
            k += 16;
        }
    }
}

// T.81 G.1.2.3: an AC refinement scan of a band; correction bits go to coefficients already
// non-zero, new coefficients of magnitude 2^Al fill the zero run.
void VJpegDecodeAcRefine(VJpegBitStream& s, const VJpegHuffmanTable* ac, int16_t* block, int32_t ss,
                         int32_t se, int32_t al, int32_t& eobrun) {
    const int32_t p1 = 1 << al;
    const int32_t m1 = -p1;
    int32_t k = ss;
    if (eobrun == 0) {
        for (; k <= se; k++) {
            uint8_t sym;
            if (!VJpegDecodeHuffmanFast(ac, s, sym)) return;
            int32_t r = sym >> 4, size = sym & 15;
            int32_t value = 0;
            if (size) {
                // The sign bit precedes the correction bits met along the zero run, so the value
                // waits until its place is found.
                value = s.Read(1) ? p1 : m1;
            } else if (r != 15) {
                // Unlike in the first scan, the run counts this block too: the tail loop below
                // still corrects it, then takes one off.
                eobrun = int32_t(1u << r);
                if (r) eobrun += int32_t(s.Read(r));
                break;
            }
            // Only zero coefficients use up the run, and the walk stops at zero number r + 1, the
            // new value's place. For r = 15 without a value that is the 16th zero, which stays
            // zero and is passed by the outer k++.
            while (k <= se) {
                int16_t& coef = block[k];
                if (coef != 0) {
                    // A correction moves the value away from zero: with al = 0, -2 becomes -3. A
                    // coefficient that already has the bit still uses up its correction bit but
                    // keeps its value.
                    if (s.Read(1) && (coef & p1) == 0) coef = int16_t(coef >= 0 ? coef + p1 : coef + m1);
                } else {
                    if (--r < 0) break;
                }
                k++;
            }
            if (value && k <= se) block[k] = int16_t(value);
        }
    }
    // k is ss when the run began in an earlier block, otherwise the place where the end-of-band
    // code was met.
    if (eobrun > 0) {
        for (; k <= se; k++) {
            int16_t& coef = block[k];
            if (coef != 0 && s.Read(1) && (coef & p1) == 0) coef = int16_t(coef >= 0 ? coef + p1 : coef + m1);
        }
        eobrun--;
    }
}

namespace {

// One component of the current scan. The tables are looked up again at each SOS, because a DHT
// between scans can replace them.
struct ScanComponent {
    int32_t index;  // into the frame's components
    const VJpegHuffmanTable* dc;
    const VJpegHuffmanTable* ac;
    int32_t predictor;
};

}  // namespace

// Works in two stages, because a block's coefficients are spread over several scans: first every
// scan adds to the coefficient arrays, then the finished blocks are dequantised and transformed
// into the planes. out is passed on only in the last call, so earlier failures leave it alone.
bool VJpegFile::DecodeProgressive(VByteBuffer& out, const VJpegOutputGrid* grid, int32_t reduction) {
    if (!IsLoaded() || width == 0 || height == 0 || int64_t(width) * height > (int64_t(1) << 28) ||
        precision != 8) {
        return false;
    }
    if (reduction != 1 && (grid != nullptr || (reduction != 2 && reduction != 4 && reduction != 8)))
        return false;
    if (grid != nullptr && !VJpegGridFits(*this, *grid)) return false;
    VJpegDecodeState st;
    if (!VJpegLoadFrame(*this, st) || (st.componentCount != 1 && st.componentCount != 3)) return false;
    // Coefficients in zigzag order, (mcux x H) by (mcuy x V) blocks per component.
    int16_t* coefs[4] = {};
    int32_t blocksWide[4] = {};
    // Frees the coefficient arrays on every return below; entries not yet allocated are null.
    struct Guard {
        int16_t** c;
        ~Guard() {
            for (int i = 0; i < 4; i++) VFree(c[i]);
        }
    } guard{coefs};
    for (int32_t c = 0; c < st.componentCount; c++) {
        int64_t bw = int64_t(st.mcux) * st.comp[c].h;
        int64_t bh = int64_t(st.mcuy) * st.comp[c].v;
        int64_t bytes = bw * bh * 64 * int64_t(sizeof(int16_t));
        if (bytes > (int64_t(1) << 30)) return false;
        // The zeros matter: scans write only non-zero values, and refinement tells old
        // coefficients from new ones by testing for zero.
        coefs[c] = static_cast<int16_t*>(VCalloc(size_t(bytes), 1));
        if (coefs[c] == nullptr) return false;
        blocksWide[c] = int32_t(bw);
    }

    int32_t scans = 0;
    for (int32_t i = 0; i < segments_.Count(); i++) {
        const VJpegSegment& seg = segments_[i];
        if (seg.marker == 0xdb) {
            if (!VJpegLoadDqt(st, seg.payload)) return false;
            continue;
        }
        if (seg.marker == 0xc4) {
            if (!VJpegLoadDht(st, seg.payload)) return false;
            continue;
        }
        if (seg.marker == 0xdd) {
            if (seg.payload.Size() == 2)
                st.restartInterval = (seg.payload.Data()[0] << 8) | seg.payload.Data()[1];
            continue;
        }
        if (seg.marker != 0xda) continue;
        if (++scans > kMaxScans) return false;
        const uint8_t* p = seg.payload.Data();
        const uint32_t plen = seg.payload.Size();
        if (plen < 1) return false;
        const int32_t ns = p[0];
        if (ns < 1 || ns > st.componentCount || plen < uint32_t(2 * ns + 4)) return false;
        ScanComponent sc[4];
        const int32_t ss = p[1 + 2 * ns], se = p[2 + 2 * ns], ahal = p[3 + 2 * ns];
        const int32_t ah = ahal >> 4, al = ahal & 15;
        // A scan holds either coefficient 0 alone or an AC band of a single component. 223 is
        // 0xDF, so ah, like al, is at most 13.
        if (ss > 63 || se > 63 || se < ss || (ss > 0 && ns != 1) || (ss == 0 && se != 0) || ahal > 223 ||
            al > 13) {
            return false;
        }
        for (int32_t j = 0; j < ns; j++) {
            int32_t id = p[1 + 2 * j], tables = p[2 + 2 * j];
            int32_t found = -1;
            for (int32_t c = 0; c < st.componentCount; c++) {
                if (st.comp[c].id == id) {
                    found = c;
                    break;
                }
            }
            if (found < 0 || tables >= 64 || (tables & 15) > 3) return false;
            sc[j].index = found;
            sc[j].dc = st.Dc(tables >> 4);
            sc[j].ac = st.Ac(tables & 15);
            sc[j].predictor = 0;
            if (ss == 0 && sc[j].dc == nullptr) return false;
            if (se > 0 && sc[j].ac == nullptr) return false;
        }
        if (seg.scanBytes.Size() == 0) continue;
        VByteBuffer data;
        int32_t* offsets = nullptr;
        const int32_t intervals = VJpegPrepareScanData(seg.scanBytes, data, offsets);
        if (intervals == 0) {
            VFree(offsets);
            return false;
        }
        // Units: single blocks over the component's own block grid, or interleaved MCUs.
        int64_t unitsWide, unitsHigh;
        // A single-component scan leaves out the blocks that only pad the last MCU. At width 17
        // with h = hmax = 2, cw is 17 and unitsWide 3, while the two MCUs across hold 4 blocks;
        // hence rows are addressed through blocksWide and not unitsWide.
        if (ns == 1) {
            const VJpegComponent& cc = st.comp[sc[0].index];
            int64_t cw = (int64_t(width) * cc.h + st.hmax - 1) / st.hmax;
            int64_t ch = (int64_t(height) * cc.v + st.vmax - 1) / st.vmax;
            unitsWide = (cw + 7) / 8;
            unitsHigh = (ch + 7) / 8;
        } else {
            unitsWide = st.mcux;
            unitsHigh = st.mcuy;
        }
        const int64_t units = unitsWide * unitsHigh;
        const int64_t ri = st.restartInterval > 0 ? st.restartInterval : units;
        VJpegBitStream s;
        int32_t eobrun = 0;
        // Each interval starts at its own unit number, so one that ends early does not shift those
        // after it. Intervals the data lacks get an empty range.
        for (int64_t start = 0, k = 0; start < units; start += ri, k++) {
            if (k < intervals) {
                s.Init(data.Data(), uint32_t(offsets[k]), uint32_t(offsets[k + 1]));
            } else {
                s.Init(data.Data(), 0, 0);
            }
            eobrun = 0;
            for (int32_t j = 0; j < ns; j++) sc[j].predictor = 0;
            const int64_t end = start + ri < units ? start + ri : units;
            for (int64_t u = start; u < end; u++) {
                // A pending end-of-band run goes on without data, since its blocks may need no
                // bits.
                if (eobrun == 0 && s.AtEnd()) break;
                const int64_t ux = u % unitsWide, uy = u / unitsWide;
                for (int32_t j = 0; j < ns; j++) {
                    const VJpegComponent& cc = st.comp[sc[j].index];
                    const int32_t bh = ns == 1 ? 1 : cc.v, bwid = ns == 1 ? 1 : cc.h;
                    for (int32_t r = 0; r < bh; r++) {
                        for (int32_t col = 0; col < bwid; col++) {
                            int64_t bx = ns == 1 ? ux : ux * cc.h + col;
                            int64_t by = ns == 1 ? uy : uy * cc.v + r;
                            int16_t* block = coefs[sc[j].index] + (by * blocksWide[sc[j].index] + bx) * 64;
                            if (ss == 0) {
                                if (ah == 0) {
                                    VJpegDecodeDcFirst(s, sc[j].dc, block, al, sc[j].predictor);
                                } else if (s.Read(1)) {
                                    // DC refinement is one plain bit per block. OR also suits
                                    // negative values in two's complement: -6 with bit 0 set
                                    // becomes -5.
                                    block[0] = int16_t(block[0] | (1 << al));
                                }
                            } else if (ah == 0) {
                                VJpegDecodeAcFirst(s, sc[j].ac, block, ss, se, al, eobrun);
                            } else {
                                VJpegDecodeAcRefine(s, sc[j].ac, block, ss, se, al, eobrun);
                            }
                        }
                    }
                }
            }
        }
        VFree(offsets);
    }
    if (scans == 0) return false;
    for (int32_t c = 0; c < st.componentCount; c++) {
        // Checked only now, since a DQT may stand between scans and the quantisers are first used
        // below.
        if (!st.quantDefined[st.comp[c].quantTable]) return false;
    }
    VJpegSetReduction(st, reduction);
    if (!VJpegAllocPlanes(st)) return false;
    const uint8_t* rl = VJpegRangeLimitCentered();
    if (rl == nullptr) return false;
    VJpegNeededBlocks needed;
    if (!needed.Begin(st, grid)) return false;
    alignas(32) int16_t natural[64];
    for (int32_t c = 0; c < st.componentCount; c++) {
        VJpegComponent& cc = st.comp[c];
        int32_t quant[64];
        VJpegNaturalQuant(st, cc.quantTable, quant);
        const int64_t bw = blocksWide[c], bh = int64_t(st.mcuy) * cc.v;
        for (int64_t by = 0; by < bh; by++) {
            for (int64_t bx = 0; bx < bw; bx++) {
                if (!needed.Needed(c, bx, by)) continue;
                const int16_t* zz = coefs[c] + (by * bw + bx) * 64;
                for (int k = 0; k < 64; k++) natural[kJpegZigzagToNatural[k]] = zz[k];
                const int64_t bs = cc.blockSize;
                // Blocks lie bs samples apart: with bs = 4, block (3, 2) starts at column 12, row
                // 8.
                VJpegBlockToPlane(cc, natural, quant, cc.plane + by * bs * cc.planeWidth + bx * bs,
                                  cc.planeWidth, rl);
            }
        }
    }
    return VJpegPlanesToRgba(*this, st, out, grid);
}
