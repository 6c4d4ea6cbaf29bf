// From pixels to quantised coefficients, an MCU at a time. The plain operations work block by
// block: readPixelBlock (pixelAt, premultiplyPixel, convertColour), averageChroma, forwardDCT
// and roundedDivide. They run wherever the vector kernels are not built, and the tests hold the
// kernels to them. The kernels (x86-64) work on a whole MCU, fed by readMCU.
#include <algorithm>
#include <array>
#include <cstring>

#include "jpeg_writer_constants.h"
#include "jpeg_writer_detail.h"

namespace jpeg_writer_detail {
namespace {

// 64 values in natural order, entry 8 * row + column: samples 0 to 255 until forwardDCT turns
// them into coefficients, entry 8 * v + u that of vertical frequency v and horizontal u.
using SampleBlock = std::array<int32_t, 64>;

struct Pixel {
    uint8_t r, g, b, a;
};

struct PremultipliedPixel {
    uint16_t r, g, b, a;
};

struct YCbCr {
    uint8_t y, cb, cr;
};

// ---- Pixels to samples -------------------------------------------------------------------------

Pixel pixelAt(const DecodedImage& picture, uint32_t x, uint32_t y) {
    const uint8_t* p = picture.row(y) + 4 * size_t{x};
    return {p[0], p[1], p[2], p[3]};
}

// Colour laid over black: full alpha keeps it exactly, alpha 0 makes it black.
PremultipliedPixel premultiplyPixel(Pixel pixel) {
    if (pixel.a == 255) {  // the common case, and the same values as below without the divisions
        return {static_cast<uint16_t>(pixel.r * 257), static_cast<uint16_t>(pixel.g * 257),
                static_cast<uint16_t>(pixel.b * 257), 65535};
    }
    const auto times = [a = uint32_t{pixel.a}](uint32_t v) {
        return static_cast<uint16_t>(v * 257 * a / 255);
    };
    return {times(pixel.r), times(pixel.g), times(pixel.b), static_cast<uint16_t>(pixel.a * 257)};
}

// Fixed point with 16 fraction bits. The Y weights add up to 65536, so only Cb and Cr need
// limiting (pure blue's Cb and pure red's Cr would be 256).
YCbCr convertColour(uint8_t r, uint8_t g, uint8_t b) {
    using namespace colour;
    constexpr int32_t most = (1 << 24) - 1;
    const int32_t y = (yR * r + yG * g + yB * b + yRound) >> 16;
    const int32_t cb = std::clamp(cbR * r + cbG * g + cbB * b + chromaOffset, 0, most) >> 16;
    const int32_t cr = std::clamp(crR * r + crG * g + crB * b + chromaOffset, 0, most) >> 16;
    return {static_cast<uint8_t>(y), static_cast<uint8_t>(cb), static_cast<uint8_t>(cr)};
}

// Positions beyond the right and bottom edges repeat the last column and row.
void readPixelBlock(const DecodedImage& picture, uint32_t left, uint32_t top, SampleBlock& y,
                    SampleBlock& cb, SampleBlock& cr) {
    for (uint32_t j = 0; j < 8; ++j) {
        const uint32_t sourceY = std::min(top + j, picture.height - 1);
        for (uint32_t i = 0; i < 8; ++i) {
            const Pixel pixel = pixelAt(picture, std::min(left + i, picture.width - 1), sourceY);
            const PremultipliedPixel p = premultiplyPixel(pixel);
            const YCbCr sample =
                convertColour(static_cast<uint8_t>(p.r >> 8), static_cast<uint8_t>(p.g >> 8),
                              static_cast<uint8_t>(p.b >> 8));
            y[8 * j + i] = sample.y;
            cb[8 * j + i] = sample.cb;
            cr[8 * j + i] = sample.cr;
        }
    }
}

// The rounded mean of each 2x2 group of the MCU's 16x16 samples, halves going up.
void averageChroma(const SampleBlock (&quarters)[4], SampleBlock& result) {
    for (int cy = 0; cy < 8; ++cy) {
        for (int cx = 0; cx < 8; ++cx) {
            const int x = 2 * cx;
            const int y = 2 * cy;
            const SampleBlock& quarter = quarters[2 * (y / 8) + x / 8];
            const int at = 8 * (y % 8) + x % 8;
            result[8 * cy + cx] =
                (quarter[at] + quarter[at + 1] + quarter[at + 8] + quarter[at + 9] + 2) >> 2;
        }
    }
}

// ---- Forward DCT and quantisation --------------------------------------------------------------

// The sums of one line of the 8-point DCT, constants scaled by 2^13 (jpeg_writer_constants.h).
// even0 and even4 are still unscaled.
struct DCTLineSums {
    int32_t even0, even4, even2, even6, odd1, odd3, odd5, odd7;
};

DCTLineSums transformLine(const int32_t* x, int step) {
    using namespace dct;
    const int32_t a0 = x[0] + x[7 * step], d0 = x[0] - x[7 * step];
    const int32_t a1 = x[1 * step] + x[6 * step], d1 = x[1 * step] - x[6 * step];
    const int32_t a2 = x[2 * step] + x[5 * step], d2 = x[2 * step] - x[5 * step];
    const int32_t a3 = x[3 * step] + x[4 * step], d3 = x[3 * step] - x[4 * step];

    const int32_t e0 = a0 + a3, e1 = a1 + a2, e2 = a0 - a3, e3 = a1 - a2;
    const int32_t z = c6 * (e2 + e3);

    const int32_t f0 = d0 + d3, f1 = d1 + d2, f2 = d0 + d2, f3 = d1 + d3;
    const int32_t w = c3 * (f2 + f3);
    const int32_t g2 = w - c3MinusC5 * f2;
    const int32_t g3 = w - c3PlusC5 * f3;

    return {
        e0 + e1,
        e0 - e1,
        z + c2MinusC6 * e2,
        z - c2PlusC6 * e3,
        odd1 * d0 - c3MinusC7 * f0 + g2,
        odd3 * d1 - c1PlusC3 * f1 + g3,
        odd5 * d2 - c1PlusC3 * f1 + g2,
        odd7 * d3 - c3MinusC7 * f0 + g3,
    };
}

// Rows, then columns. The row pass takes out the level shift (8 x 128) and keeps 2 bits more
// than it needs; the column pass takes them out. The result is 8 times T.81's DCT.
void forwardDCT(SampleBlock& block) {
    for (int row = 0; row < 8; ++row) {
        int32_t* x = &block[8 * row];
        const DCTLineSums s = transformLine(x, 1);
        x[0] = (s.even0 - 1024) * 4;
        x[4] = s.even4 * 4;
        x[2] = (s.even2 + 1024) >> 11;
        x[6] = (s.even6 + 1024) >> 11;
        x[1] = (s.odd1 + 1024) >> 11;
        x[3] = (s.odd3 + 1024) >> 11;
        x[5] = (s.odd5 + 1024) >> 11;
        x[7] = (s.odd7 + 1024) >> 11;
    }
    for (int column = 0; column < 8; ++column) {
        int32_t* x = &block[column];
        const DCTLineSums s = transformLine(x, 8);
        x[0 * 8] = (s.even0 + 2) >> 2;
        x[4 * 8] = (s.even4 + 2) >> 2;
        x[2 * 8] = (s.even2 + 16384) >> 15;
        x[6 * 8] = (s.even6 + 16384) >> 15;
        x[1 * 8] = (s.odd1 + 16384) >> 15;
        x[3 * 8] = (s.odd3 + 16384) >> 15;
        x[5 * 8] = (s.odd5 + 16384) >> 15;
        x[7 * 8] = (s.odd7 + 16384) >> 15;
    }
}

// A divisor b by its reciprocal, as QuantReciprocals holds it.
struct Divisor {
    uint32_t half, multiplier, scale;
};

// The nearest integer to a / b, halves away from zero. The reciprocal is exact for a magnitude
// plus b / 2 below 2^15, and coefficients stay within about +-8192.
int32_t roundedDivide(int32_t a, Divisor b) {
    const uint32_t magnitude = static_cast<uint32_t>(a < 0 ? -a : a);
    const uint32_t quotient = ((magnitude + b.half) * b.multiplier >> 16) * b.scale >> 16;
    return a < 0 ? -static_cast<int32_t>(quotient) : static_cast<int32_t>(quotient);
}

// The block's coefficients quantised with table t, in natural order, and the mask of those that
// are not 0.
void quantiseBlock(SampleBlock& block, const QuantReciprocals& divisors, int t,
                   int16_t (&coefficients)[64], uint64_t& nonzero) {
    forwardDCT(block);
    nonzero = 0;
    for (int i = 0; i < 64; ++i) {
        const int32_t value = roundedDivide(
            block[i], {divisors.half[t][i], divisors.multiplier[t][i], divisors.scale[t][i]});
        coefficients[i] = static_cast<int16_t>(value);
        nonzero |= uint64_t{value != 0} << i;
    }
}

#if HEIC2JPEG_X86_KERNELS

// ---- The kernels' feed -------------------------------------------------------------------------

// The MCU at (left, top) for the kernels. An MCU that reaches beyond the picture is first copied
// with its repeated edge pixels, and one with a pixel that is not opaque is premultiplied first,
// each pixel becoming the opaque one whose colour readPixelBlock would keep.
void readMCU(const MCUKernels& kernels, const DecodedImage& picture, uint32_t left, uint32_t top,
             MCUSamples& samples) {
    const uint8_t* rows[16];
    uint8_t tile[16][64];
    if (left + 16 <= picture.width && top + 16 <= picture.height) {
        // The MCU four to the right is fetched meanwhile: 16 rows are more streams than the
        // processor follows by itself.
        const bool ahead = left + 80 <= picture.width;
        for (uint32_t j = 0; j < 16; ++j) {
            rows[j] = picture.row(top + j) + 4 * size_t{left};
            if (ahead) {
                __builtin_prefetch(rows[j] + 4 * 64);
            }
        }
    } else {
        for (uint32_t j = 0; j < 16; ++j) {
            const uint8_t* source = picture.row(std::min(top + j, picture.height - 1));
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t x = std::min(left + i, picture.width - 1);
                std::memcpy(&tile[j][4 * i], source + 4 * size_t{x}, 4);
            }
            rows[j] = tile[j];
        }
    }
    if (kernels.convertMCU(rows, samples)) {
        return;
    }
    for (uint32_t j = 0; j < 16; ++j) {
        for (uint32_t i = 0; i < 16; ++i) {
            const uint8_t* p = rows[j] + 4 * i;
            const PremultipliedPixel premultiplied = premultiplyPixel({p[0], p[1], p[2], p[3]});
            tile[j][4 * i] = static_cast<uint8_t>(premultiplied.r >> 8);
            tile[j][4 * i + 1] = static_cast<uint8_t>(premultiplied.g >> 8);
            tile[j][4 * i + 2] = static_cast<uint8_t>(premultiplied.b >> 8);
            tile[j][4 * i + 3] = 255;
        }
        rows[j] = tile[j];
    }
    kernels.convertMCU(rows, samples);
}

const MCUKernels* chooseKernels() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &avx2Kernels : &sse2Kernels;
}

const MCUKernels* const kernelsForThisProcessor = chooseKernels();

#else

const MCUKernels* const kernelsForThisProcessor = nullptr;

#endif

}  // namespace

// Each luminance quarter is read with the chroma samples of its pixels, then the chroma is
// averaged over the whole MCU.
void quantiseMCU(const DecodedImage& picture, uint32_t left, uint32_t top,
                 const QuantReciprocals& divisors, QuantisedMCU& out) {
    SampleBlock blocks[6];
    SampleBlock cbQuarters[4];
    SampleBlock crQuarters[4];
    for (uint32_t i = 0; i < 4; ++i) {
        readPixelBlock(picture, left + 8 * (i % 2), top + 8 * (i / 2), blocks[i], cbQuarters[i],
                       crQuarters[i]);
    }
    averageChroma(cbQuarters, blocks[4]);
    averageChroma(crQuarters, blocks[5]);
    for (int b = 0; b < 6; ++b) {
        quantiseBlock(blocks[b], divisors, b < 4 ? 0 : 1, out.coefficients[b], out.nonzero[b]);
    }
}

#if HEIC2JPEG_X86_KERNELS
void quantiseMCUWith(const MCUKernels& kernels, const DecodedImage& picture, uint32_t left,
                     uint32_t top, const QuantReciprocals& divisors, QuantisedMCU& out) {
    MCUSamples samples;
    readMCU(kernels, picture, left, top, samples);
    kernels.transformMCU(samples, divisors, out);
}
#endif

const MCUKernels* chosenKernels() { return kernelsForThisProcessor; }

}  // namespace jpeg_writer_detail
