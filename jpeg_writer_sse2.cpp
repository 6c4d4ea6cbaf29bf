// The writer's kernels in SSE2, which every x86-64 processor has: one block per register.
#include <emmintrin.h>

#include "jpeg_writer_kernels.h"

namespace jpeg_writer_detail {
namespace {

struct SSE2 {
    using V = __m128i;
    static V zero() { return _mm_setzero_si128(); }
    static V set16(int16_t v) { return _mm_set1_epi16(v); }
    static V set32(int32_t v) { return _mm_set1_epi32(v); }
    static V pair16(int16_t a, int16_t b) {
        return _mm_set1_epi32(static_cast<int32_t>(uint32_t{uint16_t(a)} | uint32_t{uint16_t(b)} << 16));
    }
    static V add16(V a, V b) { return _mm_add_epi16(a, b); }
    static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
    static V add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
    static V madd(V a, V b) { return _mm_madd_epi16(a, b); }
    static V mulhiu16(V a, V b) { return _mm_mulhi_epu16(a, b); }
    static V cmpeq16(V a, V b) { return _mm_cmpeq_epi16(a, b); }
    static V packs32(V a, V b) { return _mm_packs_epi32(a, b); }
    static V packs16(V a, V b) { return _mm_packs_epi16(a, b); }
    template <int n> static V slli16(V a) { return _mm_slli_epi16(a, n); }
    template <int n> static V srai16(V a) { return _mm_srai_epi16(a, n); }
    template <int n> static V srai32(V a) { return _mm_srai_epi32(a, n); }
    static V unpacklo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    static V unpackhi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    static V unpacklo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
    static V tableRow(const uint16_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
};

#include "jpeg_writer_lanes.h"

using V = __m128i;

// The colour conversion of four pixels in 32-bit lanes. Weights beyond 16 bits are halved:
// Y's 38470 g as 2 x 19235 g; Cb and Cr (with 32768 b and 32768 r) as halved sums.
struct Colour32 {
    V y, cb, cr;
};

inline Colour32 convertFour(V pixels) {
    const V rb = _mm_and_si128(pixels, _mm_set1_epi32(0x00FF00FF));
    const V ga = _mm_srli_epi16(pixels, 8);
    Colour32 c;
    c.y = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rb, SSE2::pair16(19595, 7471)),
                                      _mm_slli_epi32(_mm_madd_epi16(ga, SSE2::pair16(19235, 0)), 1)),
                        _mm_set1_epi32(32768));
    // (2 x + 8421376) >> 16 as (x + 4210688) >> 15.
    c.cb = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rb, SSE2::pair16(-5528, 16384)),
                                       _mm_madd_epi16(ga, SSE2::pair16(-10856, 0))),
                         _mm_set1_epi32(4210688));
    c.cr = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rb, SSE2::pair16(16384, -2664)),
                                       _mm_madd_epi16(ga, SSE2::pair16(-13720, 0))),
                         _mm_set1_epi32(4210688));
    c.y = _mm_srai_epi32(c.y, 16);
    c.cb = _mm_srai_epi32(c.cb, 15);
    c.cr = _mm_srai_epi32(c.cr, 15);
    return c;
}

// Cb and Cr are never below 1; only pure blue and pure red reach 256 and are limited here.
bool convertMCU(const uint8_t* const rows[16], MCUSamples& out) {
    const V limit = _mm_set1_epi16(255);
    const V ones = _mm_set1_epi16(1);
    V alpha = _mm_set1_epi32(-1);
    V cbPairs[2] = {ones, ones}, crPairs[2] = {ones, ones};  // row j's sums of horizontal pairs, left and right halves
    for (int j = 0; j < 16; ++j) {
        V cbSums[2], crSums[2];
        for (int half = 0; half < 2; ++half) {
            const uint8_t* p = rows[j] + 32 * half;
            const V a = _mm_loadu_si128(reinterpret_cast<const V*>(p));
            const V b = _mm_loadu_si128(reinterpret_cast<const V*>(p + 16));
            alpha = _mm_and_si128(alpha, _mm_and_si128(a, b));
            const Colour32 ca = convertFour(a), cb = convertFour(b);
            _mm_store_si128(reinterpret_cast<V*>(&out.y[j][8 * half]), _mm_packs_epi32(ca.y, cb.y));
            const V cb16 = _mm_min_epi16(_mm_packs_epi32(ca.cb, cb.cb), limit);
            const V cr16 = _mm_min_epi16(_mm_packs_epi32(ca.cr, cb.cr), limit);
            cbSums[half] = _mm_madd_epi16(cb16, ones);
            crSums[half] = _mm_madd_epi16(cr16, ones);
        }
        if (j % 2 == 0) {
            cbPairs[0] = cbSums[0], cbPairs[1] = cbSums[1];
            crPairs[0] = crSums[0], crPairs[1] = crSums[1];
            continue;
        }
        const V two = _mm_set1_epi32(2);
        const auto mean = [two](V upper, V lower) {
            return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(upper, lower), two), 2);
        };
        _mm_store_si128(reinterpret_cast<V*>(&out.chroma[j / 2][0]),
                        _mm_packs_epi32(mean(cbPairs[0], cbSums[0]), mean(cbPairs[1], cbSums[1])));
        _mm_store_si128(reinterpret_cast<V*>(&out.chroma[j / 2][8]),
                        _mm_packs_epi32(mean(crPairs[0], crSums[0]), mean(crPairs[1], crSums[1])));
    }
    const V opaque = _mm_cmpeq_epi8(_mm_or_si128(alpha, _mm_set1_epi32(0x00FFFFFF)),
                                    _mm_set1_epi32(-1));
    return _mm_movemask_epi8(opaque) == 0xFFFF;
}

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
        zeroMask |= uint64_t(uint32_t(_mm_movemask_epi8(zeros[i]))) << (16 * i);
    }
    nonzero = ~zeroMask;
}

void transformMCU(const MCUSamples& samples, const QuantReciprocals& divisors, QuantisedMCU& out) {
    for (int b = 0; b < 4; ++b) {
        transformBlock(&samples.y[8 * (b / 2)][8 * (b % 2)], 16, divisors, 0, out.coefficients[b],
                       out.nonzero[b]);
    }
    transformBlock(&samples.chroma[0][0], 16, divisors, 1, out.coefficients[4], out.nonzero[4]);
    transformBlock(&samples.chroma[0][8], 16, divisors, 1, out.coefficients[5], out.nonzero[5]);
}

}  // namespace

const MCUKernels sse2Kernels = {convertMCU, transformMCU};

}  // namespace jpeg_writer_detail
