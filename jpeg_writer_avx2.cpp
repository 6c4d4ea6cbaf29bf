// The writer's kernels in AVX2: two blocks per register, one in each 128-bit lane. This unit is
// compiled with -mavx2 and used only where the processor has AVX2; it includes no header but
// the intrinsics and the kernels' interface, so nothing built here is shared with other units.
#include <immintrin.h>

#include "jpeg_writer_kernels.h"

namespace jpeg_writer_detail {
namespace {

struct AVX2 {
    using V = __m256i;
    static V zero() { return _mm256_setzero_si256(); }
    static V set16(int16_t v) { return _mm256_set1_epi16(v); }
    static V set32(int32_t v) { return _mm256_set1_epi32(v); }
    static V pair16(int16_t a, int16_t b) {
        return _mm256_set1_epi32(static_cast<int32_t>(uint32_t{uint16_t(a)} | uint32_t{uint16_t(b)} << 16));
    }
    static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
    static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    static V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V mulhiu16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
    static V cmpeq16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
    static V packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
    static V packs16(V a, V b) { return _mm256_packs_epi16(a, b); }
    template <int n> static V slli16(V a) { return _mm256_slli_epi16(a, n); }
    template <int n> static V srai16(V a) { return _mm256_srai_epi16(a, n); }
    template <int n> static V srai32(V a) { return _mm256_srai_epi32(a, n); }
    static V unpacklo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    static V unpackhi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    static V unpacklo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
    // The same table row for both blocks.
    static V tableRow(const uint16_t* p) {
        return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
    }
};

#include "jpeg_writer_lanes.h"

using V = __m256i;

V load(const void* p) { return _mm256_loadu_si256(static_cast<const V*>(p)); }
void store(void* p, V v) { _mm256_storeu_si256(static_cast<V*>(p), v); }

// Pixels 0-3 and 8-11 (or 4-7 and 12-15) of a row, so that each lane holds a row half.
V loadQuads(const uint8_t* p) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 1);
}

// The colour conversion of four pixels per lane in 32-bit lanes. Weights beyond 16 bits are
// halved: Y's 38470 g as 2 x 19235 g; Cb and Cr (with 32768 b and 32768 r) as halved sums.
struct Colour32 {
    V y, cb, cr;
};

Colour32 convertFour(V pixels) {
    const V rb = _mm256_and_si256(pixels, _mm256_set1_epi32(0x00FF00FF));
    const V ga = _mm256_srli_epi16(pixels, 8);
    Colour32 c;
    c.y = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(rb, AVX2::pair16(19595, 7471)),
                         _mm256_slli_epi32(_mm256_madd_epi16(ga, AVX2::pair16(19235, 0)), 1)),
        _mm256_set1_epi32(32768));
    // (2 x + 8421376) >> 16 as (x + 4210688) >> 15.
    c.cb = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rb, AVX2::pair16(-5528, 16384)),
                                       _mm256_madd_epi16(ga, AVX2::pair16(-10856, 0))),
                         _mm256_set1_epi32(4210688));
    c.cr = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rb, AVX2::pair16(16384, -2664)),
                                       _mm256_madd_epi16(ga, AVX2::pair16(-13720, 0))),
                         _mm256_set1_epi32(4210688));
    c.y = _mm256_srai_epi32(c.y, 16);
    c.cb = _mm256_srai_epi32(c.cb, 15);
    c.cr = _mm256_srai_epi32(c.cr, 15);
    return c;
}

// Cb and Cr are never below 1; only pure blue and pure red reach 256 and are limited here.
bool convertMCU(const uint8_t* const rows[16], MCUSamples& out) {
    const V limit = _mm256_set1_epi16(255);
    const V ones = _mm256_set1_epi16(1);
    const V two = _mm256_set1_epi32(2);
    V alpha = _mm256_set1_epi32(-1);
    V cbUpper = ones, crUpper = ones;  // the even row's sums of horizontal pairs
    for (int j = 0; j < 16; ++j) {
        const V a = loadQuads(rows[j]);
        const V b = loadQuads(rows[j] + 16);
        alpha = _mm256_and_si256(alpha, _mm256_and_si256(a, b));
        const Colour32 ca = convertFour(a), cb = convertFour(b);
        store(&out.y[j][0], _mm256_packs_epi32(ca.y, cb.y));
        const V cbSums = _mm256_madd_epi16(_mm256_min_epi16(_mm256_packs_epi32(ca.cb, cb.cb), limit), ones);
        const V crSums = _mm256_madd_epi16(_mm256_min_epi16(_mm256_packs_epi32(ca.cr, cb.cr), limit), ones);
        if (j % 2 == 0) {
            cbUpper = cbSums;
            crUpper = crSums;
            continue;
        }
        const V cbMean = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(cbUpper, cbSums), two), 2);
        const V crMean = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(crUpper, crSums), two), 2);
        // Cb 0-3, Cr 0-3 | Cb 4-7, Cr 4-7, then Cb 0-7 | Cr 0-7.
        store(&out.chroma[j / 2][0],
              _mm256_permute4x64_epi64(_mm256_packs_epi32(cbMean, crMean), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    const V opaque = _mm256_cmpeq_epi8(_mm256_or_si256(alpha, _mm256_set1_epi32(0x00FFFFFF)),
                                       _mm256_set1_epi32(-1));
    return _mm256_movemask_epi8(opaque) == -1;
}

// Two blocks side by side: row r of both at first + 16 * r.
void transformPair(const int16_t* first, const QuantReciprocals& divisors, int t,
                   int16_t* left, int16_t* right, uint64_t& leftNonzero, uint64_t& rightNonzero) {
    V rows[8];
    for (int r = 0; r < 8; ++r) {
        rows[r] = load(first + 16 * r);
    }
    Lanes<AVX2>::forwardDCT(rows);
    V zeros[4];
    Lanes<AVX2>::quantise(rows, divisors, t, zeros);
    for (int r = 0; r < 8; ++r) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left + 8 * r), _mm256_castsi256_si128(rows[r]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(right + 8 * r), _mm256_extracti128_si256(rows[r], 1));
    }
    uint64_t leftZero = 0, rightZero = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(zeros[i]));
        leftZero |= uint64_t(m & 0xFFFF) << (16 * i);
        rightZero |= uint64_t(m >> 16) << (16 * i);
    }
    leftNonzero = ~leftZero;
    rightNonzero = ~rightZero;
}

void transformMCU(const MCUSamples& samples, const QuantReciprocals& divisors, QuantisedMCU& out) {
    transformPair(&samples.y[0][0], divisors, 0, out.coefficients[0], out.coefficients[1],
                  out.nonzero[0], out.nonzero[1]);
    transformPair(&samples.y[8][0], divisors, 0, out.coefficients[2], out.coefficients[3],
                  out.nonzero[2], out.nonzero[3]);
    transformPair(&samples.chroma[0][0], divisors, 1, out.coefficients[4], out.coefficients[5],
                  out.nonzero[4], out.nonzero[5]);
}

}  // namespace

const MCUKernels avx2Kernels = {convertMCU, transformMCU};

}  // namespace jpeg_writer_detail
