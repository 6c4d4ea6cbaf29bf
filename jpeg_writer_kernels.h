// The JPEG writer's blocks as its two paths share them, and the interface of its vector kernels:
// one MCU's colour conversion, chroma averaging, DCT and quantisation, built for x86-64 once for
// SSE2 (every such processor) and once for AVX2, which the writer uses where the processor has
// it. Each kernel gives the very values of the writer's plain operations.
// This header includes nothing beyond <cstdint>: the AVX2 unit is compiled with -mavx2, and no
// inline function that another unit also uses may be emitted there.
#pragma once

#include <cstdint>

namespace jpeg_writer_detail {

// One MCU's samples: Y as its 16 x 16 samples (row j, column i at y[j][i]), and the averaged
// chroma with Cb and Cr side by side, row j of both at chroma[j]: Cb at 0 to 7, Cr at 8 to 15.
struct MCUSamples {
    alignas(32) int16_t y[16][16];
    alignas(32) int16_t chroma[8][16];
};

// The quantisation divisors by their reciprocals, table t, natural order (8 * row + column), for
// both paths. The divisor b is 8 times the table entry; for 0 <= n < 2^15,
// n div b = ((n * multiplier) >> 16) * scale >> 16, with multiplier ceil(2^(16+s) / b),
// scale 2^(16-s) and 2^s < b <= 2^(s+1).
struct QuantReciprocals {
    alignas(16) uint16_t half[2][64];  // b div 2
    alignas(16) uint16_t multiplier[2][64];
    alignas(16) uint16_t scale[2][64];
};

// The six blocks of an MCU, Y Y Y Y Cb Cr: quantised coefficients in natural order, and for
// each block a mask whose bit 8 * row + column is set where that coefficient is not 0.
struct QuantisedMCU {
    alignas(32) int16_t coefficients[6][64];
    uint64_t nonzero[6];
};

struct MCUKernels {
    // Reads 16 pixels (64 bytes) from each of the 16 rows. Returns false, leaving `out`
    // unspecified, when some pixel's alpha is not 255.
    bool (*convertMCU)(const uint8_t* const rows[16], MCUSamples& out);
    void (*transformMCU)(const MCUSamples& samples, const QuantReciprocals& divisors,
                         QuantisedMCU& out);
};

// Defined only where the kernels are built (HEIC2JPEG_X86_KERNELS).
extern const MCUKernels sse2Kernels;
extern const MCUKernels avx2Kernels;

}  // namespace jpeg_writer_detail
