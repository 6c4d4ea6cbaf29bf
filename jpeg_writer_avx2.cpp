// The writer's kernels in AVX2: two blocks per register, one in each 128-bit lane. This unit is
// compiled with -mavx2 and used only where the processor has AVX2; it includes no header but
// the intrinsics, the constants and the kernels' interface, so nothing built here is shared with
// other units.
#include <immintrin.h>

#include "jpeg_writer_constants.h"
#include "jpeg_writer_kernels.h"

namespace jpeg_writer_detail {
namespace {

struct AVX2 {
    using V = __m256i;
    static constexpr int lanes = 2;
    static V zero() { return _mm256_setzero_si256(); }
    static V set16(int16_t v) { return _mm256_set1_epi16(v); }
    static V set32(int32_t v) { return _mm256_set1_epi32(v); }
    static V pair16(int16_t a, int16_t b) {
        return _mm256_set1_epi32(
            static_cast<int32_t>(uint32_t{uint16_t(a)} | uint32_t{uint16_t(b)} << 16));
    }
    static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
    static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V min16(V a, V b) { return _mm256_min_epi16(a, b); }
    static V and_(V a, V b) { return _mm256_and_si256(a, b); }
    static V or_(V a, V b) { return _mm256_or_si256(a, b); }
    static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    static V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V mulhiu16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
    static V cmpeq16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
    static V packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
    static V packs16(V a, V b) { return _mm256_packs_epi16(a, b); }
    template <int n> static V slli16(V a) { return _mm256_slli_epi16(a, n); }
    template <int n> static V srli16(V a) { return _mm256_srli_epi16(a, n); }
    template <int n> static V srai16(V a) { return _mm256_srai_epi16(a, n); }
    template <int n> static V slli32(V a) { return _mm256_slli_epi32(a, n); }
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

    // Of the 16 pixels at p, a gets 0-3 and 8-11 and b gets 4-7 and 12-15, so that packs32 of
    // the two holds each lane's row half in order.
    static void loadPixels(const uint8_t* p, V& a, V& b) {
        const auto quads = [](const uint8_t* q) {
            return _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32)), 1);
        };
        a = quads(p);
        b = quads(p + 16);
    }
    static void store(int16_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
    // Packed, the means are Cb 0-3, Cr 0-3 | Cb 4-7, Cr 4-7: put in order, Cb 0-7 | Cr 0-7.
    static void storeChroma(int16_t* row, const V* cb, const V* cr) {
        store(row, _mm256_permute4x64_epi64(_mm256_packs_epi32(cb[0], cr[0]),
                                            _MM_SHUFFLE(3, 1, 2, 0)));
    }
    static bool allOnes(V v) {
        return _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi32(-1))) == -1;
    }
};

#include "jpeg_writer_lanes.h"

using V = __m256i;

V load(const void* p) { return _mm256_loadu_si256(static_cast<const V*>(p)); }

// Two blocks side by side: row r of both at first + 16 * r.
void transformPair(const int16_t* first, const QuantReciprocals& divisors, int t, int16_t* left,
                   int16_t* right, uint64_t& leftNonzero, uint64_t& rightNonzero) {
    V rows[8];
    for (int r = 0; r < 8; ++r) {
        rows[r] = load(first + 16 * r);
    }
    Lanes<AVX2>::forwardDCT(rows);
    V zeros[4];
    Lanes<AVX2>::quantise(rows, divisors, t, zeros);
    for (int r = 0; r < 8; ++r) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left + 8 * r), _mm256_castsi256_si128(rows[r]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(right + 8 * r),
                         _mm256_extracti128_si256(rows[r], 1));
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

const MCUKernels avx2Kernels = {Lanes<AVX2>::convertMCU, transformMCU};

}  // namespace jpeg_writer_detail
