// The JPEG writer's inner parts, declared for the tests; jpeg_writer.cpp defines them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "jpeg_writer_kernels.h"
#include "types.h"

namespace jpeg_writer_detail {

// Tables 0 to 3: DC luminance, AC luminance, DC chrominance, AC chrominance. Indexed by
// symbol value; each entry holds the code length in its top 8 bits and the code word,
// right-aligned, in its low 24 bits; 0 for a symbol the table does not code.
using HuffmanCodeTables = std::array<std::vector<uint32_t>, 4>;

// Built from the standard table specifications before main runs; only read afterwards.
extern const HuffmanCodeTables huffmanCodeTables;

// encodeJPEG with the given kernels and the wide bit writer, or with the plain operations
// alone (block by block, a byte at a time) when `kernels` is null. Both give the same bytes.
Status encodeJPEGWith(ByteSink& file, const DecodedImage& picture, const MCUKernels* kernels);

// The kernels that encodeJPEG uses on this processor, and the AVX2 ones or null.
const MCUKernels& chosenKernels();
const MCUKernels* avx2KernelsIfSupported();

// The quantised coefficients, natural order, of the MCU at (left, top): by the plain operations
// (readPixelBlock, averageChroma, forwardDCT, roundedDivide), and by the kernels.
void plainMCUCoefficients(const DecodedImage& picture, uint32_t left, uint32_t top,
                          int16_t (&coefficients)[6][64]);
void fastMCUCoefficients(const MCUKernels& kernels, const DecodedImage& picture, uint32_t left,
                         uint32_t top, QuantisedMCU& out);

}  // namespace jpeg_writer_detail
