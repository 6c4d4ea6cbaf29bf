// The JPEG writer's units share these declarations; its tests use them too. What each unit holds:
//   jpeg_writer.cpp            encodeJPEG: the file in the order it is written, the scan's order
//                              of MCUs and blocks, and the buffered output
//   jpeg_writer_headers.cpp    the standard tables and the header segments DQT, SOF0 and DHT
//   jpeg_writer_samples.cpp    pixels to quantised coefficients, an MCU at a time: the plain
//                              operations, and the feed of the vector kernels
//   jpeg_writer_entropy.cpp    the Huffman codes, the coding of each block and the bit writer
//   jpeg_writer_sse2.cpp, jpeg_writer_avx2.cpp, jpeg_writer_lanes.h    the kernels (x86-64)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "jpeg_writer_kernels.h"
#include "types.h"

namespace jpeg_writer_detail {

// ---- Tables ------------------------------------------------------------------------------------

// The natural index (8 * row + column) of the coefficient at each zig-zag position
// (T.81 Figure A.6).
inline constexpr uint8_t zigZag[64] = {
     0,  1,  8, 16,  9,  2,  3, 10,
    17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34,
    27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46,
    53, 60, 61, 54, 47, 55, 62, 63,
};

// A Huffman table as DHT carries it: the number of codes of each length from 1 to 16 bits, and
// the symbols in the order of their codes.
struct HuffmanTableSpec {
    uint8_t classAndId;  // high nibble 0 for DC, 1 for AC; low nibble the table's identifier
    uint8_t counts[16];
    std::span<const uint8_t> values;
};

// DC luminance, AC luminance, DC chrominance, AC chrominance (T.81 K.3, K.5, K.4, K.6), in the
// order of DHT: a component with quantisation table t uses table 2t for its DC differences and
// 2t + 1 for its AC symbols.
extern const HuffmanTableSpec huffmanTableSpecs[4];

// The four tables' codes, indexed by symbol value; each entry holds the code length in its top
// 8 bits and the code word, right-aligned, in its low 24 bits; 0 for a symbol the table does not
// code. Built from huffmanTableSpecs before main runs; only read afterwards.
using HuffmanCodeTables = std::array<std::vector<uint32_t>, 4>;
extern const HuffmanCodeTables huffmanCodeTables;

// Both quantisation tables scaled for quality 75: as DQT carries them (zig-zag order), and as
// the divisors of the quantisers, 8 times each entry (natural order).
void scaleQuantTables(uint8_t (&quantTables)[2][64], QuantReciprocals& divisors);

// ---- Samples to coefficients -------------------------------------------------------------------

// Whether the vector kernels are built: on x86-64, unless switched off.
#if HEIC2JPEG_X86_KERNELS
inline constexpr bool kernelsBuilt = true;
#else
inline constexpr bool kernelsBuilt = false;
#endif

// The six quantised blocks of the MCU whose top-left pixel is (left, top), its positions beyond
// the picture repeating the last column and row: by the plain operations, block by block, or by
// the kernels (defined only where they are built). Both give the same values.
void quantiseMCU(const DecodedImage& picture, uint32_t left, uint32_t top,
                 const QuantReciprocals& divisors, QuantisedMCU& out);
void quantiseMCUWith(const MCUKernels& kernels, const DecodedImage& picture, uint32_t left,
                     uint32_t top, const QuantReciprocals& divisors, QuantisedMCU& out);

// The kernels for this processor (AVX2 where it has it, else SSE2), chosen before main runs;
// null where none are built, and the plain operations do their work.
const MCUKernels* chosenKernels();

// ---- The encoder -------------------------------------------------------------------------------

// encodeJPEG with the given kernels, or by the plain operations when `kernels` is null: the same
// bytes, written in the same pieces.
Status encodeJPEGWith(ByteSink& file, const DecodedImage& picture, const MCUKernels* kernels);

// Every byte of the file passes through here; the first failed write is held and nothing
// reaches the file after it.
class BufferedOutput {
public:
    explicit BufferedOutput(ByteSink& file) : file(file) {}

    Status append(std::span<const uint8_t> run);
    Status appendByte(uint8_t value);
    Status writeOut();

    // Where the next `count` bytes may be stored at once, when they fit in the buffer's free
    // room and no error is held; `took` then counts those stored. Bytes that do not fit go
    // through append, so the file sees the same writes.
    uint8_t* roomFor(size_t count) {
        return !heldError && heldCount + count <= sizeof buffer ? buffer + heldCount : nullptr;
    }
    void took(size_t count) { heldCount += count; }

private:
    Status heldError;
    uint8_t buffer[4096];
    size_t heldCount = 0;
    ByteSink& file;
};

// The state of one call of encodeJPEG. Its operations output the file's parts; once a write has
// failed they output nothing, and writeError is the result.
struct JPEGEncoderState {
    explicit JPEGEncoderState(ByteSink& file) : output(file) {}

    // jpeg_writer_headers.cpp
    void putQuantTables();
    void putFrameHeader(uint32_t width, uint32_t height);
    void putHuffmanTables();
    void putSegmentHeader(uint8_t marker, uint32_t length);

    // jpeg_writer.cpp
    void putScan(const DecodedImage& picture, const MCUKernels* kernels);
    void putBytes(std::span<const uint8_t> run);
    void putByte(uint8_t value);
    void finishOutput();

    // jpeg_writer_entropy.cpp: the MCU's six blocks, each against the DC predictor of its
    // component (Y, Cb, Cr), which it then replaces; and the padding that ends the scan.
    void codeMCU(const QuantisedMCU& mcu, int32_t (&dcPredictors)[3]);
    void putPadding();

    BufferedOutput output;
    Status writeError;
    uint8_t headerScratch[16];
    uint64_t bitBuffer = 0;  // the entropy coder's pending bits, at the top, oldest first
    uint32_t bitCount = 0;   // 0 to 31 between blocks
    uint8_t quantTables[2][64];
    QuantReciprocals quantReciprocals;
};

}  // namespace jpeg_writer_detail
