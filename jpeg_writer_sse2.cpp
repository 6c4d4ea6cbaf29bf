// The writer's kernels in SSE2, which every x86-64 processor has: one block per register.
#include <emmintrin.h>

#include "jpeg_writer_constants.h"
#include "jpeg_writer_kernels.h"

namespace jpeg_writer_detail {
namespace {

// The primitives that Lanes<SSE2> builds the kernels from. Each V holds eight 16-bit values, one
// row of a block, as transformBlock loads them, so lanes is 1.
struct SSE2 {
    using V = __m128i;
    static constexpr int lanes = 1;
    static V zero() { return _mm_setzero_si128(); }
    static V set16(int16_t v) { return _mm_set1_epi16(v); }
    static V set32(int32_t v) { return _mm_set1_epi32(v); }
    // Puts a in the low and b in the high 16 bits of every 32-bit lane; the uint16_t casts keep a
    // negative a from spilling its sign into b's half. For example, pair16(1, -1) gives 0xFFFF0001
    // in each lane, so madd against interleaved x, y yields x - y.
    static V pair16(int16_t a, int16_t b) {
        return _mm_set1_epi32(
            static_cast<int32_t>(uint32_t{uint16_t(a)} | uint32_t{uint16_t(b)} << 16));
    }
    static V add16(V a, V b) { return _mm_add_epi16(a, b); }
    static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
    static V add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V min16(V a, V b) { return _mm_min_epi16(a, b); }
    static V and_(V a, V b) { return _mm_and_si128(a, b); }
    static V or_(V a, V b) { return _mm_or_si128(a, b); }
    static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
    // Multiplies signed 16-bit pairs and adds each two neighbouring products into one 32-bit lane.
    static V madd(V a, V b) { return _mm_madd_epi16(a, b); }
    // The high half of the unsigned 16 x 16 product, (a * b) >> 16: the step roundedDivide takes
    // twice.
    static V mulhiu16(V a, V b) { return _mm_mulhi_epu16(a, b); }
    static V cmpeq16(V a, V b) { return _mm_cmpeq_epi16(a, b); }
    // Both packs narrow with saturation, to int16 and int8.
    static V packs32(V a, V b) { return _mm_packs_epi32(a, b); }
    static V packs16(V a, V b) { return _mm_packs_epi16(a, b); }
    template <int n> static V slli16(V a) { return _mm_slli_epi16(a, n); }
    template <int n> static V srli16(V a) { return _mm_srli_epi16(a, n); }
    template <int n> static V srai16(V a) { return _mm_srai_epi16(a, n); }
    template <int n> static V slli32(V a) { return _mm_slli_epi32(a, n); }
    template <int n> static V srai32(V a) { return _mm_srai_epi32(a, n); }
    static V unpacklo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    static V unpackhi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    static V unpacklo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
    // An aligned load: the table row must sit on 16 bytes.
    static V tableRow(const uint16_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }

    // Pixels 0-3 and 4-7 of the 8 at p.
    static void loadPixels(const uint8_t* p, V& a, V& b) {
        // Unaligned loads, since a row at 4 * left need not be aligned; 16 bytes are four RGBA
        // pixels.
        a = _mm_loadu_si128(reinterpret_cast<const V*>(p));
        b = _mm_loadu_si128(reinterpret_cast<const V*>(p + 16));
    }
    // An aligned store: p must sit on 16 bytes.
    static void store(int16_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
    // The means of a row's two halves, Cb and Cr.
    static void storeChroma(int16_t* row, const V* cb, const V* cr) {
        // Eight saturated Cb means fill row[0..7] and eight Cr means fill row[8..15], the layout
        // that transformMCU reads back at columns 0 and 8.
        store(row, _mm_packs_epi32(cb[0], cb[1]));
        store(row + 8, _mm_packs_epi32(cr[0], cr[1]));
    }
    // movemask gives one bit per byte, so 0xFFFF means all 16 bytes were 0xFF.
    static bool allOnes(V v) {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi32(-1))) == 0xFFFF;
    }
};

#include "jpeg_writer_lanes.h"

using V = __m128i;

// Eight rows of eight samples, stride elements apart; the loads and stores are aligned, so first,
// stride and coefficients must keep 16-byte alignment.
void transformBlock(const int16_t* first, int stride, const QuantReciprocals& divisors, int t,
                    int16_t* coefficients, uint64_t& nonzero) {
    V rows[8];
    for (int r = 0; r < 8; ++r) {
        rows[r] = _mm_load_si128(reinterpret_cast<const V*>(first + stride * r));
    }
    Lanes<SSE2>::forwardDCT(rows);
    V zeros[4];
    Lanes<SSE2>::quantise(rows, divisors, t, zeros);
    uint64_t zeroMask = 0;
    for (int r = 0; r < 8; ++r) {
        _mm_store_si128(reinterpret_cast<V*>(coefficients + 8 * r), rows[r]);
    }
    for (int i = 0; i < 4; ++i) {
        // Each zeros vector gives 16 bits, one per byte, at bit 16 * i. This makes 64 bits, one
        // for each coefficient, where its byte is all ones for a zero.
        zeroMask |= uint64_t(uint32_t(_mm_movemask_epi8(zeros[i]))) << (16 * i);
    }
    // Bit i is set where coefficient i is not 0, the same mask that quantiseBlock makes.
    nonzero = ~zeroMask;
}

void transformMCU(const MCUSamples& samples, const QuantReciprocals& divisors, QuantisedMCU& out) {
    for (int b = 0; b < 4; ++b) {
        // Block b takes rows 8 * (b / 2) and columns 8 * (b % 2) of the 16 x 16 luminance, so b =
        // 2 is the bottom left. Table 0 is for luminance and 1 for chroma.
        transformBlock(&samples.y[8 * (b / 2)][8 * (b % 2)], 16, divisors, 0, out.coefficients[b],
                       out.nonzero[b]);
    }
    transformBlock(&samples.chroma[0][0], 16, divisors, 1, out.coefficients[4], out.nonzero[4]);
    transformBlock(&samples.chroma[0][8], 16, divisors, 1, out.coefficients[5], out.nonzero[5]);
}

}  // namespace

// chooseKernels falls back to this pair where AVX2 is missing.
const MCUKernels sse2Kernels = {Lanes<SSE2>::convertMCU, transformMCU};

}  // namespace jpeg_writer_detail
