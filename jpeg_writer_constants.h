// The writer's fixed-point constants, and the forms of them that the vector kernels take. Only
// constants and compile-time helpers live here: the AVX2 unit includes this header, and no
// function that another unit calls at run time may be emitted there.
#pragma once

#include <cstdint>

namespace jpeg_writer_detail {

// madd multiplies by signed 16-bit weights.
consteval bool fitsLane16(int32_t v) { return v >= -32768 && v <= 32767; }

// ---- Colour conversion: 16 fraction bits -------------------------------------------------------

namespace colour {

// Y = (yR r + yG g + yB b + yRound) >> 16; Cb and Cr the same with their weights, around
// chromaOffset (128.5) and limited to 0 to 255.
inline constexpr int32_t yR = 19595, yG = 38470, yB = 7471, yRound = 1 << 15;
inline constexpr int32_t cbR = -11056, cbG = -21712, cbB = 32768;
inline constexpr int32_t crR = 32768, crG = -27440, crB = -5328;
inline constexpr int32_t chromaOffset = 257 << 15;
static_assert(yR + yG + yB == 1 << 16, "Y stays within 0 to 255 without limits");

// For the kernels: Y's green weight halved (its product is doubled), and every weight of Cb and
// Cr halved with their offset, the sum then shifted by 15. Halving is exact for even numbers.
static_assert(yG % 2 == 0 && cbR % 2 == 0 && cbG % 2 == 0 && cbB % 2 == 0 && crR % 2 == 0 &&
              crG % 2 == 0 && crB % 2 == 0 && chromaOffset % 2 == 0);
inline constexpr int32_t yGHalf = yG / 2;
inline constexpr int32_t cbRHalf = cbR / 2, cbGHalf = cbG / 2, cbBHalf = cbB / 2;
inline constexpr int32_t crRHalf = crR / 2, crGHalf = crG / 2, crBHalf = crB / 2;
inline constexpr int32_t chromaOffsetHalf = chromaOffset / 2;
static_assert(fitsLane16(yR) && fitsLane16(yB) && fitsLane16(yGHalf) && fitsLane16(cbRHalf) &&
              fitsLane16(cbGHalf) && fitsLane16(cbBHalf) && fitsLane16(crRHalf) &&
              fitsLane16(crGHalf) && fitsLane16(crBHalf));

}  // namespace colour

// ---- Forward DCT: 13 fraction bits -------------------------------------------------------------

namespace dct {

// 2^13 times these sums of ck = sqrt(2) cos(k pi / 16), rounded: the constants of the
// Loeffler-Ligtenberg-Moschytz factorisation.
inline constexpr int32_t c6 = 4433;          // c6
inline constexpr int32_t c2MinusC6 = 6270;   // c2 - c6
inline constexpr int32_t c2PlusC6 = 15137;   // c2 + c6
inline constexpr int32_t c3 = 9633;          // c3
inline constexpr int32_t c3MinusC5 = 3196;   // c3 - c5
inline constexpr int32_t c3PlusC5 = 16069;   // c3 + c5
inline constexpr int32_t c3MinusC7 = 7373;   // c3 - c7
inline constexpr int32_t c1PlusC3 = 20995;   // c1 + c3
inline constexpr int32_t odd1 = 12299;       // c1 + c3 - c5 - c7
inline constexpr int32_t odd3 = 25172;       // c1 + c3 + c5 - c7
inline constexpr int32_t odd5 = 16819;       // c1 + c3 - c5 + c7
inline constexpr int32_t odd7 = 2446;        // -c1 + c3 + c5 - c7

// A line's sums, as the plain DCT forms them from x0 to x7:
//   e2 = a0 - a3, e3 = a1 - a2 (a_i = x_i + x_(7-i)), z = c6 (e2 + e3)
//   E2 = z + c2MinusC6 e2, E6 = z - c2PlusC6 e3
//   d_i = x_i - x_(7-i), f0 = d0 + d3, f1 = d1 + d2, f2 = d0 + d2, f3 = d1 + d3
//   w = c3 (f2 + f3), g2 = w - c3MinusC5 f2, g3 = w - c3PlusC5 f3
//   O1 = odd1 d0 - c3MinusC7 f0 + g2, O3 = odd3 d1 - c1PlusC3 f1 + g3,
//   O5 = odd5 d2 - c1PlusC3 f1 + g2, O7 = odd7 d3 - c3MinusC7 f0 + g3.
// The kernels take each sum multiplied out, as weights of (e2, e3) or of (d0, d1, d2, d3).
struct Weights {
    int32_t w[4];
};

inline constexpr Weights even2 = {{c6 + c2MinusC6, c6}};
inline constexpr Weights even6 = {{c6, c6 - c2PlusC6}};

// own d_i - fWeight f_j + w - gWeight f_m, as weights of d0 to d3.
consteval Weights multipliedOut(int i, int32_t own, int j, int32_t fWeight, int m,
                                int32_t gWeight) {
    constexpr int fTerms[4][2] = {{0, 3}, {1, 2}, {0, 2}, {1, 3}};  // f0 = d0 + d3, ...
    Weights out = {{c3, c3, c3, c3}};                                // w = c3 (d0 + d1 + d2 + d3)
    out.w[i] += own;
    out.w[fTerms[j][0]] -= fWeight;
    out.w[fTerms[j][1]] -= fWeight;
    out.w[fTerms[m][0]] -= gWeight;
    out.w[fTerms[m][1]] -= gWeight;
    return out;
}

inline constexpr Weights oddWeights[4] = {
    multipliedOut(0, odd1, 0, c3MinusC7, 2, c3MinusC5),  // O1
    multipliedOut(1, odd3, 1, c1PlusC3, 3, c3PlusC5),    // O3
    multipliedOut(2, odd5, 1, c1PlusC3, 2, c3MinusC5),   // O5
    multipliedOut(3, odd7, 0, c3MinusC7, 3, c3PlusC5),   // O7
};

consteval bool fitLanes16() {
    for (int i = 0; i < 2; ++i) {
        if (!fitsLane16(even2.w[i]) || !fitsLane16(even6.w[i])) {
            return false;
        }
    }
    for (const Weights& odd : oddWeights) {
        for (int32_t weight : odd.w) {
            if (!fitsLane16(weight)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(fitLanes16(), "every multiplied-out weight fits a 16-bit lane");

}  // namespace dct

}  // namespace jpeg_writer_detail
