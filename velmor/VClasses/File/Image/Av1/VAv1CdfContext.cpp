/*
 * Loads the starting state of a tile's adaptive CDFs from the constant default tables. Two small
 * templates do the copying: one moves a whole table into an array of the same byte size, the other
 * repeats a table across the outer dimension of a larger array. VAv1InitDefaultCdfs runs them over
 * the whole context, and only the coefficient arrays depend on base_q_idx, which selects one of
 * four default sets. The copies are independent of one another, so their order does not matter.
 */
#include "File/Image/Av1/VAv1CdfContext.h"

#include "File/Image/Av1/VAv1CdfTables.h"

#include <cstring>

namespace {

// Copies a default table into the array of the same shape.
template <typename Dst, typename Src> void Av1CopyCdfs(Dst& dst, const Src& src) {
    // Both parameters are references to arrays, so sizeof sees the full table and not a pointer.
    // The check compares total bytes at compile time, and the copy brings over the adaptation
    // counter that ends each CDF along with its values.
    static_assert(sizeof(Dst) == sizeof(Src), "a default table and its array differ in shape");
    std::memcpy(&dst, &src, sizeof(Dst));
}

// Copies one default table into each of several arrays that start from the same values.
template <typename Dst, size_t Count, typename Src> void Av1ReplicateCdfs(Dst (&dst)[Count], const Src& src) {
    // Count is deduced from the outermost dimension, and each element must match src in size:
    // MvJointCdf[2][5] takes two copies of a 5-entry table.
    for (Dst& d : dst) Av1CopyCdfs(d, src);
}

// The upper bounds are inclusive: 60 gives set 1 and 61 gives set 2. Whatever the input, the
// result stays within 0 to 3, so it can index the default tables directly.
[[nodiscard]] int Av1CoeffCdfSet(int baseQIdx) {
    if (baseQIdx <= 20) return 0;
    if (baseQIdx <= 60) return 1;
    if (baseQIdx <= 120) return 2;
    return 3;
}

}  // namespace

// Every member of the context is overwritten, so its earlier contents do not matter. The struct
// has no initialisers, so a member added to it needs its own copy here or it keeps whatever the
// memory held.
void VAv1InitDefaultCdfs(VAv1CdfContext& c, int baseQIdx) {
    using namespace vav1;
    Av1CopyCdfs(c.IntraFrameYModeCdf, Default_Intra_Frame_Y_Mode_Cdf);
    Av1CopyCdfs(c.UVModeCflNotAllowedCdf, Default_Uv_Mode_Cfl_Not_Allowed_Cdf);
    Av1CopyCdfs(c.UVModeCflAllowedCdf, Default_Uv_Mode_Cfl_Allowed_Cdf);
    Av1CopyCdfs(c.AngleDeltaCdf, Default_Angle_Delta_Cdf);
    Av1CopyCdfs(c.IntrabcCdf, Default_Intrabc_Cdf);
    Av1CopyCdfs(c.PartitionW8Cdf, Default_Partition_W8_Cdf);
    Av1CopyCdfs(c.PartitionW16Cdf, Default_Partition_W16_Cdf);
    Av1CopyCdfs(c.PartitionW32Cdf, Default_Partition_W32_Cdf);
    Av1CopyCdfs(c.PartitionW64Cdf, Default_Partition_W64_Cdf);
    Av1CopyCdfs(c.PartitionW128Cdf, Default_Partition_W128_Cdf);
    Av1CopyCdfs(c.Tx8x8Cdf, Default_Tx_8x8_Cdf);
    Av1CopyCdfs(c.Tx16x16Cdf, Default_Tx_16x16_Cdf);
    Av1CopyCdfs(c.Tx32x32Cdf, Default_Tx_32x32_Cdf);
    Av1CopyCdfs(c.Tx64x64Cdf, Default_Tx_64x64_Cdf);
    Av1CopyCdfs(c.TxfmSplitCdf, Default_Txfm_Split_Cdf);
    Av1CopyCdfs(c.FilterIntraModeCdf, Default_Filter_Intra_Mode_Cdf);
    Av1CopyCdfs(c.FilterIntraCdf, Default_Filter_Intra_Cdf);
    Av1CopyCdfs(c.SegmentIdCdf, Default_Segment_Id_Cdf);
    Av1CopyCdfs(c.SegmentIdPredictedCdf, Default_Segment_Id_Predicted_Cdf);

    // Both MV contexts start from the same defaults; the tables that have no component dimension
    // serve both components.
    Av1ReplicateCdfs(c.MvJointCdf, Default_Mv_Joint_Cdf);
    // Here one element is [2][12], so the default table already carries both components and is
    // repeated only per MV context.
    Av1ReplicateCdfs(c.MvClassCdf, Default_Mv_Class_Cdf);
    Av1ReplicateCdfs(c.MvClass0FrCdf, Default_Mv_Class0_Fr_Cdf);
    Av1ReplicateCdfs(c.MvFrCdf, Default_Mv_Fr_Cdf);
    // These defaults describe a single component, so the loop fixes the MV context and the copy
    // repeats over the two components: MvBitCdf[ctx] is [2][10][3] and takes the [10][3] table
    // twice.
    for (int ctx = 0; ctx < 2; ++ctx) {
        Av1ReplicateCdfs(c.MvSignCdf[ctx], Default_Mv_Sign_Cdf);
        Av1ReplicateCdfs(c.MvClass0BitCdf[ctx], Default_Mv_Class0_Bit_Cdf);
        Av1ReplicateCdfs(c.MvBitCdf[ctx], Default_Mv_Bit_Cdf);
        Av1ReplicateCdfs(c.MvClass0HpCdf[ctx], Default_Mv_Class0_Hp_Cdf);
        Av1ReplicateCdfs(c.MvHpCdf[ctx], Default_Mv_Hp_Cdf);
    }

    Av1CopyCdfs(c.PaletteYSizeCdf, Default_Palette_Y_Size_Cdf);
    Av1CopyCdfs(c.PaletteUVSizeCdf, Default_Palette_Uv_Size_Cdf);
    // A palette of n colours has CDFs of n + 1 entries, so a mix-up between sizes fails the size
    // check. The Y and UV arrays of one size are equally large, so swapping those would still
    // compile.
    Av1CopyCdfs(c.PaletteSize2YColorCdf, Default_Palette_Size_2_Y_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize3YColorCdf, Default_Palette_Size_3_Y_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize4YColorCdf, Default_Palette_Size_4_Y_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize5YColorCdf, Default_Palette_Size_5_Y_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize6YColorCdf, Default_Palette_Size_6_Y_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize7YColorCdf, Default_Palette_Size_7_Y_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize8YColorCdf, Default_Palette_Size_8_Y_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize2UVColorCdf, Default_Palette_Size_2_Uv_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize3UVColorCdf, Default_Palette_Size_3_Uv_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize4UVColorCdf, Default_Palette_Size_4_Uv_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize5UVColorCdf, Default_Palette_Size_5_Uv_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize6UVColorCdf, Default_Palette_Size_6_Uv_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize7UVColorCdf, Default_Palette_Size_7_Uv_Color_Cdf);
    Av1CopyCdfs(c.PaletteSize8UVColorCdf, Default_Palette_Size_8_Uv_Color_Cdf);
    Av1CopyCdfs(c.PaletteYModeCdf, Default_Palette_Y_Mode_Cdf);
    Av1CopyCdfs(c.PaletteUVModeCdf, Default_Palette_Uv_Mode_Cdf);
    Av1CopyCdfs(c.DeltaQCdf, Default_Delta_Q_Cdf);
    Av1CopyCdfs(c.DeltaLFCdf, Default_Delta_Lf_Cdf);
    // The four multi CDFs start from the same table as the single DeltaLFCdf, then are separate
    // copies that can adapt apart.
    Av1ReplicateCdfs(c.DeltaLFMultiCdf, Default_Delta_Lf_Cdf);
    Av1CopyCdfs(c.IntraTxTypeSet1Cdf, Default_Intra_Tx_Type_Set1_Cdf);
    Av1CopyCdfs(c.IntraTxTypeSet2Cdf, Default_Intra_Tx_Type_Set2_Cdf);
    Av1CopyCdfs(c.InterTxTypeSet1Cdf, Default_Inter_Tx_Type_Set1_Cdf);
    Av1CopyCdfs(c.InterTxTypeSet2Cdf, Default_Inter_Tx_Type_Set2_Cdf);
    Av1CopyCdfs(c.InterTxTypeSet3Cdf, Default_Inter_Tx_Type_Set3_Cdf);
    Av1CopyCdfs(c.CflSignCdf, Default_Cfl_Sign_Cdf);
    Av1CopyCdfs(c.CflAlphaCdf, Default_Cfl_Alpha_Cdf);
    Av1CopyCdfs(c.UseWienerCdf, Default_Use_Wiener_Cdf);
    Av1CopyCdfs(c.UseSgrprojCdf, Default_Use_Sgrproj_Cdf);
    Av1CopyCdfs(c.RestorationTypeCdf, Default_Restoration_Type_Cdf);
    Av1CopyCdfs(c.SkipCdf, Default_Skip_Cdf);

    // From here on each default table has a leading quantiser dimension. Indexing it with q leaves
    // one set, whose size is what the copy checks against the array: base_q_idx 100 gives q = 2,
    // so all the coefficient arrays come from the third set.
    const int q = Av1CoeffCdfSet(baseQIdx);
    Av1CopyCdfs(c.TxbSkipCdf, Default_Txb_Skip_Cdf[q]);
    Av1CopyCdfs(c.EobPt16Cdf, Default_Eob_Pt_16_Cdf[q]);
    Av1CopyCdfs(c.EobPt32Cdf, Default_Eob_Pt_32_Cdf[q]);
    Av1CopyCdfs(c.EobPt64Cdf, Default_Eob_Pt_64_Cdf[q]);
    Av1CopyCdfs(c.EobPt128Cdf, Default_Eob_Pt_128_Cdf[q]);
    Av1CopyCdfs(c.EobPt256Cdf, Default_Eob_Pt_256_Cdf[q]);
    Av1CopyCdfs(c.EobPt512Cdf, Default_Eob_Pt_512_Cdf[q]);
    Av1CopyCdfs(c.EobPt1024Cdf, Default_Eob_Pt_1024_Cdf[q]);
    Av1CopyCdfs(c.EobExtraCdf, Default_Eob_Extra_Cdf[q]);
    Av1CopyCdfs(c.DcSignCdf, Default_Dc_Sign_Cdf[q]);
    Av1CopyCdfs(c.CoeffBaseEobCdf, Default_Coeff_Base_Eob_Cdf[q]);
    Av1CopyCdfs(c.CoeffBaseCdf, Default_Coeff_Base_Cdf[q]);
    // The table's first four transform sizes: the 64x64 set is never selected.
    for (int txSz = 0; txSz < 4; ++txSz) Av1CopyCdfs(c.CoeffBrCdf[txSz], Default_Coeff_Br_Cdf[q][txSz]);
}
