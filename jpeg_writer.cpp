// The JPEG writer: one baseline sequential JPEG file (ITU-T T.81) per picture, always the same
// bytes for the same picture.
//
// The file is written in this order, and this unit is laid out in the same order:
//   FF D8                SOI
//   FF DB 00 84 ...      DQT: both quantisation tables, quality 75, zig-zag order
//   FF C0 00 11 ...      SOF0: 8-bit samples, height, width, Y 2x2 (table 0), Cb and Cr 1x1 (1)
//   FF C4 01 A2 ...      DHT: the four Huffman tables of T.81 Annex K
//   FF DA 00 0C ...      SOS: the three components in one scan
//   coded picture        16x16 MCUs, row by row: Y Y Y Y Cb Cr, byte-stuffed, 1-padded
//   FF D9                EOI
// There is no APPn, COM, DRI or DNL segment and no restart marker. Every byte goes through a
// 4096-byte buffer that holds the first failed write; after it nothing more is written, the
// encoding still runs to its end and that error is the result. Integer arithmetic only.
//
// Each step of the coding has a plain form, block by block and a byte at a time, under the name
// of its operation; encodeJPEG uses faster forms of the same arithmetic: vector kernels over
// a whole MCU (jpeg_writer_sse2.cpp, jpeg_writer_avx2.cpp), a coder that visits only the
// non-zero coefficients, and a bit writer that sends 32 bits at once. The tests hold the fast
// forms to the plain ones.
#include "jpeg_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "jpeg_writer_detail.h"

using jpeg_writer_detail::HuffmanCodeTables;
using jpeg_writer_detail::huffmanCodeTables;
using jpeg_writer_detail::MCUKernels;
using jpeg_writer_detail::MCUSamples;
using jpeg_writer_detail::QuantisedMCU;
using jpeg_writer_detail::QuantReciprocals;

namespace {

// ---- Tables ----------------------------------------------------------------------------------

constexpr int quality = 75;

// Both tables in zig-zag order: entry k belongs to the coefficient at zig-zag position k.
constexpr uint8_t baseQuantTables[2][64] = {
    {
        // T.81 table K.1, luminance
        16,  11,  12,  14,  12,  10,  16,  14,
        13,  14,  18,  17,  16,  19,  24,  40,
        26,  24,  22,  22,  24,  49,  35,  37,
        29,  40,  58,  51,  61,  60,  57,  51,
        56,  55,  64,  72,  92,  78,  64,  68,
        87,  69,  55,  56,  80, 109,  81,  87,
        95,  98, 103, 104, 103,  62,  77, 113,
       121, 112, 100, 120,  92, 101, 103,  99,
    },
    {
        // T.81 table K.2, chrominance
        17,  18,  18,  24,  21,  24,  47,  26,
        26,  47,  99,  66,  56,  66,  99,  99,
        99,  99,  99,  99,  99,  99,  99,  99,
        99,  99,  99,  99,  99,  99,  99,  99,
        99,  99,  99,  99,  99,  99,  99,  99,
        99,  99,  99,  99,  99,  99,  99,  99,
        99,  99,  99,  99,  99,  99,  99,  99,
        99,  99,  99,  99,  99,  99,  99,  99,
    },
};

// The natural index (8 * row + column) of the coefficient at each zig-zag position
// (T.81 Figure A.6).
constexpr uint8_t zigZag[64] = {
     0,  1,  8, 16,  9,  2,  3, 10,
    17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34,
    27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46,
    53, 60, 61, 54, 47, 55, 62, 63,
};

// For the 8 coefficients of each row, natural bits to zig-zag bits: entry [row][b] has bit k
// set for each zig-zag position k whose coefficient is in that row and set in the byte b.
using ZigZagBitTable = std::array<std::array<uint64_t, 256>, 8>;

constexpr ZigZagBitTable makeZigZagBits() {
    ZigZagBitTable table{};
    for (int k = 0; k < 64; ++k) {
        const int row = zigZag[k] / 8, column = zigZag[k] % 8;
        for (int b = 0; b < 256; ++b) {
            if (b >> column & 1) {
                table[row][b] |= uint64_t{1} << k;
            }
        }
    }
    return table;
}

constexpr ZigZagBitTable zigZagBits = makeZigZagBits();

// A Huffman table as DHT carries it: the number of codes of each length from 1 to 16 bits, and
// the symbols in the order of their codes.
struct HuffmanTableSpec {
    uint8_t classAndId;  // high nibble 0 for DC, 1 for AC; low nibble the table's identifier
    uint8_t counts[16];
    std::span<const uint8_t> values;
};

constexpr uint8_t dcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// T.81 table K.5, AC luminance
constexpr uint8_t acLuminanceValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa,
};

// T.81 table K.6, AC chrominance
constexpr uint8_t acChrominanceValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa,
};

// In the order of the code tables and of DHT: a component with quantisation table t uses
// table 2t for its DC differences and 2t + 1 for its AC symbols.
constexpr HuffmanTableSpec huffmanTableSpecs[4] = {
    // T.81 table K.3, DC luminance
    {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, dcValues},
    {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125}, acLuminanceValues},
    // T.81 table K.4, DC chrominance
    {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, dcValues},
    {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119}, acChrominanceValues},
};

// Canonical codes as T.81 Annex C assigns them: within each length in list order, and the
// next length's codes start at twice the code after the last one of this length.
HuffmanCodeTables buildHuffmanCodes() {
    HuffmanCodeTables tables;
    for (size_t h = 0; h < 4; ++h) {
        const HuffmanTableSpec& spec = huffmanTableSpecs[h];
        std::vector<uint32_t>& table = tables[h];
        table.assign(*std::max_element(spec.values.begin(), spec.values.end()) + 1u, 0);
        uint32_t code = 0;
        size_t k = 0;
        for (uint32_t length = 1; length <= 16; ++length) {
            for (int n = 0; n < spec.counts[length - 1]; ++n) {
                table[spec.values[k]] = length << 24 | code;
                ++code;
                ++k;
            }
            code *= 2;
        }
    }
    return tables;
}

constexpr uint8_t startOfImage[2] = {0xFF, 0xD8};
constexpr uint8_t endOfImage[2] = {0xFF, 0xD9};

// Component 1 (Y) with DC and AC tables 0, components 2 and 3 with tables 1; coefficients 0 to
// 63; no successive approximation.
constexpr uint8_t scanHeaderBytes[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                         0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};

// ---- The encoder's state -----------------------------------------------------------------------

constexpr uint32_t maxDimension = 65535;  // height and width are 16-bit fields of SOF0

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
    // through appendByte, so the file sees the same writes.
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

// A quantisation divisor with its reciprocal, ceil(2^32 / b): for 0 <= n < 2^32 / b,
// (n * reciprocal) >> 32 is exactly n div b, without a division.
struct Divisor {
    Divisor() = default;
    explicit Divisor(uint32_t divisor)
        : b(divisor),
          reciprocal(static_cast<uint32_t>(((uint64_t{1} << 32) + divisor - 1) / divisor)) {}
    uint32_t b = 1;
    uint32_t reciprocal = 0;
};

class JPEGEncoderState {
public:
    explicit JPEGEncoderState(ByteSink& file) : output(file) {}

    void scaleQuantTables();
    void putQuantTables();
    void putFrameHeader(uint32_t width, uint32_t height);
    void putHuffmanTables();
    void putScan(const DecodedImage& picture);
    void putScanFast(const DecodedImage& picture, const MCUKernels& kernels);
    void putBytes(std::span<const uint8_t> run);
    void finishOutput();
    const Status& result() const { return writeError; }

    static void readPixelBlock(const DecodedImage& picture, uint32_t left, uint32_t top,
                               SampleBlock& y, SampleBlock& cb, SampleBlock& cr);
    static Pixel pixelAt(const DecodedImage& picture, uint32_t x, uint32_t y);
    static PremultipliedPixel premultiplyPixel(Pixel pixel);
    static YCbCr convertColour(uint8_t r, uint8_t g, uint8_t b);
    static void averageChroma(const SampleBlock (&quarters)[4], SampleBlock& result);
    static void forwardDCT(SampleBlock& block);
    static int32_t roundedDivide(int32_t a, Divisor b);
    static void readMCU(const MCUKernels& kernels, const DecodedImage& picture, uint32_t left,
                        uint32_t top, MCUSamples& samples);
    const Divisor& divisor(int t, int k) const { return divisors[t][k]; }
    const QuantReciprocals& reciprocals() const { return quantReciprocals; }

private:
    void putSegmentHeader(uint8_t marker, uint32_t length);

    int32_t codeBlock(SampleBlock& block, int t, int32_t predictor);
    int32_t codeQuantisedBlock(const int16_t* coefficients, uint64_t nonzero, int t,
                               int32_t predictor);

    void putRunAndValue(int h, int run, int32_t value);
    void putSymbol(int h, int symbol);
    void putBits(uint32_t bits, uint32_t count);

    void endWideBits();

    void putByte(uint8_t value);

    BufferedOutput output;
    Status writeError;
    uint8_t headerScratch[16];
    uint32_t bitBuffer = 0;
    uint32_t bitCount = 0;
    uint8_t quantTables[2][64];
    Divisor divisors[2][64];  // 8 times each entry of quantTables, the DCT's factor 8 with it
    QuantReciprocals quantReciprocals;  // the same divisors for the kernels, natural order
    // The wide bit writer's pending bits, 0 to 31 between blocks, at the top of wideBuffer.
    uint64_t wideBuffer = 0;
    uint32_t wideCount = 0;
};

const MCUKernels* detectAVX2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &jpeg_writer_detail::avx2Kernels : nullptr;
}

const MCUKernels* const supportedAVX2Kernels = detectAVX2();

}  // namespace

// Built before main runs: the tables are only read while encoding.
const HuffmanCodeTables jpeg_writer_detail::huffmanCodeTables = buildHuffmanCodes();

const MCUKernels* jpeg_writer_detail::avx2KernelsIfSupported() { return supportedAVX2Kernels; }

const MCUKernels& jpeg_writer_detail::chosenKernels() {
    return supportedAVX2Kernels ? *supportedAVX2Kernels : jpeg_writer_detail::sse2Kernels;
}

Status encodeJPEG(ByteSink& file, const DecodedImage& picture) {
    return jpeg_writer_detail::encodeJPEGWith(file, picture, &jpeg_writer_detail::chosenKernels());
}

Status jpeg_writer_detail::encodeJPEGWith(ByteSink& file, const DecodedImage& picture,
                                          const MCUKernels* kernels) {
    if (picture.width > maxDimension || picture.height > maxDimension) {
        return Error{"jpeg: image is too large to encode"};
    }
    JPEGEncoderState state(file);
    state.scaleQuantTables();
    state.putBytes(startOfImage);
    state.putQuantTables();
    state.putFrameHeader(picture.width, picture.height);
    state.putHuffmanTables();
    if (kernels) {
        state.putScanFast(picture, *kernels);
    } else {
        state.putScan(picture);
    }
    state.putBytes(endOfImage);
    state.finishOutput();
    return state.result();
}

namespace {

// ---- Header segments ---------------------------------------------------------------------------

void JPEGEncoderState::scaleQuantTables() {
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < 64; ++k) {
            quantTables[t][k] = static_cast<uint8_t>(
                std::clamp((baseQuantTables[t][k] * scale + 50) / 100, 1, 255));
            divisors[t][k] = Divisor(8u * quantTables[t][k]);
            const uint32_t b = 8u * quantTables[t][k];
            const int s = std::bit_width(b - 1) - 1;  // 2^s < b <= 2^(s + 1)
            const uint32_t multiplier = static_cast<uint32_t>(((uint64_t{1} << (16 + s)) + b - 1) / b);
            quantReciprocals.half[t][zigZag[k]] = static_cast<uint16_t>(b / 2);
            quantReciprocals.multiplier[t][zigZag[k]] = static_cast<uint16_t>(multiplier);
            quantReciprocals.scale[t][zigZag[k]] = static_cast<uint16_t>(1u << (16 - s));
        }
    }
}

void JPEGEncoderState::putSegmentHeader(uint8_t marker, uint32_t length) {
    headerScratch[0] = 0xFF;
    headerScratch[1] = marker;
    headerScratch[2] = static_cast<uint8_t>(length >> 8);
    headerScratch[3] = static_cast<uint8_t>(length);
    putBytes({headerScratch, 4});
}

void JPEGEncoderState::putQuantTables() {
    putSegmentHeader(0xDB, 2 + 2 * (1 + 64));
    for (uint8_t t = 0; t < 2; ++t) {
        putByte(t);  // 8-bit entries, identifier t
        putBytes(quantTables[t]);
    }
}

void JPEGEncoderState::putFrameHeader(uint32_t width, uint32_t height) {
    putSegmentHeader(0xC0, 17);
    const uint8_t body[15] = {
        8,  // bits per sample
        static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
        static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
        3,              // components, each: identifier, sampling factors (h v), quantisation table
        1, 0x22, 0,     // Y  2x2
        2, 0x11, 1,     // Cb 1x1
        3, 0x11, 1,     // Cr 1x1
    };
    std::memcpy(headerScratch, body, sizeof body);
    putBytes({headerScratch, sizeof body});
}

void JPEGEncoderState::putHuffmanTables() {
    uint32_t length = 2;
    for (const HuffmanTableSpec& spec : huffmanTableSpecs) {
        length += 1 + 16 + static_cast<uint32_t>(spec.values.size());
    }
    putSegmentHeader(0xC4, length);
    for (const HuffmanTableSpec& spec : huffmanTableSpecs) {
        putByte(spec.classAndId);
        putBytes(spec.counts);
        putBytes(spec.values);
    }
}

// ---- The scan ----------------------------------------------------------------------------------

void JPEGEncoderState::putScan(const DecodedImage& picture) {
    putBytes(scanHeaderBytes);
    SampleBlock currentBlock;
    SampleBlock cbQuarters[4];
    SampleBlock crQuarters[4];
    int32_t dcPredictors[3] = {0, 0, 0};  // Y, Cb, Cr; never reset within the file
    for (uint32_t top = 0; top < picture.height; top += 16) {
        for (uint32_t left = 0; left < picture.width; left += 16) {
            for (uint32_t i = 0; i < 4; ++i) {
                readPixelBlock(picture, left + 8 * (i % 2), top + 8 * (i / 2), currentBlock,
                               cbQuarters[i], crQuarters[i]);
                dcPredictors[0] = codeBlock(currentBlock, 0, dcPredictors[0]);
            }
            averageChroma(cbQuarters, currentBlock);
            dcPredictors[1] = codeBlock(currentBlock, 1, dcPredictors[1]);
            averageChroma(crQuarters, currentBlock);
            dcPredictors[2] = codeBlock(currentBlock, 1, dcPredictors[2]);
        }
    }
    putBits(0x7F, 7);  // pads the last byte with 1-bits
}

// The same scan by the kernels, an MCU at a time: six blocks transformed and quantised at once,
// then coded in order.
void JPEGEncoderState::putScanFast(const DecodedImage& picture, const MCUKernels& kernels) {
    putBytes(scanHeaderBytes);
    MCUSamples samples;
    QuantisedMCU quantised;
    int32_t dcPredictors[3] = {0, 0, 0};
    for (uint32_t top = 0; top < picture.height; top += 16) {
        for (uint32_t left = 0; left < picture.width; left += 16) {
            readMCU(kernels, picture, left, top, samples);
            kernels.transformMCU(samples, quantReciprocals, quantised);
            for (int b = 0; b < 4; ++b) {
                dcPredictors[0] = codeQuantisedBlock(quantised.coefficients[b],
                                                     quantised.nonzero[b], 0, dcPredictors[0]);
            }
            dcPredictors[1] = codeQuantisedBlock(quantised.coefficients[4], quantised.nonzero[4],
                                                 1, dcPredictors[1]);
            dcPredictors[2] = codeQuantisedBlock(quantised.coefficients[5], quantised.nonzero[5],
                                                 1, dcPredictors[2]);
        }
    }
    endWideBits();
    putBits(0x7F, 7);
}

// Positions beyond the right and bottom edges repeat the last column and row.
inline void JPEGEncoderState::readPixelBlock(const DecodedImage& picture, uint32_t left,
                                             uint32_t top, SampleBlock& y, SampleBlock& cb,
                                             SampleBlock& cr) {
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

// The MCU at (left, top) for the kernels. An MCU that reaches beyond the picture is first copied
// with its repeated edge pixels, and one with a pixel that is not opaque is premultiplied first,
// each pixel becoming the opaque one whose colour readPixelBlock would keep.
void JPEGEncoderState::readMCU(const MCUKernels& kernels, const DecodedImage& picture,
                               uint32_t left, uint32_t top, MCUSamples& samples) {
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
                std::memcpy(&tile[j][4 * i], source + 4 * size_t{std::min(left + i, picture.width - 1)}, 4);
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

inline Pixel JPEGEncoderState::pixelAt(const DecodedImage& picture, uint32_t x, uint32_t y) {
    const uint8_t* p = picture.row(y) + 4 * size_t{x};
    return {p[0], p[1], p[2], p[3]};
}

// Colour laid over black: full alpha keeps it exactly, alpha 0 makes it black.
inline PremultipliedPixel JPEGEncoderState::premultiplyPixel(Pixel pixel) {
    if (pixel.a == 255) {  // the common case, and the same values as below without the divisions
        return {static_cast<uint16_t>(pixel.r * 257), static_cast<uint16_t>(pixel.g * 257),
                static_cast<uint16_t>(pixel.b * 257), 65535};
    }
    const auto times = [a = uint32_t{pixel.a}](uint32_t v) {
        return static_cast<uint16_t>(v * 257 * a / 255);
    };
    return {times(pixel.r), times(pixel.g), times(pixel.b), static_cast<uint16_t>(pixel.a * 257)};
}

// Fixed point with 16 fraction bits; 8421376 is 128.5. The Y weights add up to 65536, so only
// Cb and Cr need limiting (pure blue's Cb and pure red's Cr would be 256).
inline YCbCr JPEGEncoderState::convertColour(uint8_t r, uint8_t g, uint8_t b) {
    const int32_t y = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
    const int32_t cb =
        std::clamp(-11056 * r - 21712 * g + 32768 * b + 8421376, 0, (1 << 24) - 1) >> 16;
    const int32_t cr =
        std::clamp(32768 * r - 27440 * g - 5328 * b + 8421376, 0, (1 << 24) - 1) >> 16;
    return {static_cast<uint8_t>(y), static_cast<uint8_t>(cb), static_cast<uint8_t>(cr)};
}

// The rounded mean of each 2x2 group of the MCU's 16x16 samples, halves going up.
void JPEGEncoderState::averageChroma(const SampleBlock (&quarters)[4], SampleBlock& result) {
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

// The sums of one line of the Loeffler-Ligtenberg-Moschytz 8-point DCT, constants scaled by
// 2^13. even0 and even4 are still unscaled.
struct DCTLineSums {
    int32_t even0, even4, even2, even6, odd1, odd3, odd5, odd7;
};

inline DCTLineSums transformLine(const int32_t* x, int step) {
    const int32_t a0 = x[0] + x[7 * step], d0 = x[0] - x[7 * step];
    const int32_t a1 = x[1 * step] + x[6 * step], d1 = x[1 * step] - x[6 * step];
    const int32_t a2 = x[2 * step] + x[5 * step], d2 = x[2 * step] - x[5 * step];
    const int32_t a3 = x[3 * step] + x[4 * step], d3 = x[3 * step] - x[4 * step];

    const int32_t e0 = a0 + a3, e1 = a1 + a2, e2 = a0 - a3, e3 = a1 - a2;
    const int32_t z = 4433 * (e2 + e3);

    const int32_t f0 = d0 + d3, f1 = d1 + d2, f2 = d0 + d2, f3 = d1 + d3;
    const int32_t w = 9633 * (f2 + f3);
    const int32_t g2 = w - 3196 * f2;
    const int32_t g3 = w - 16069 * f3;

    return {
        e0 + e1,
        e0 - e1,
        z + 6270 * e2,
        z - 15137 * e3,
        12299 * d0 - 7373 * f0 + g2,
        25172 * d1 - 20995 * f1 + g3,
        16819 * d2 - 20995 * f1 + g2,
        2446 * d3 - 7373 * f0 + g3,
    };
}

// Rows, then columns. The row pass takes out the level shift (8 x 128) and keeps 2 bits more
// than it needs; the column pass takes them out. The result is 8 times T.81's DCT.
void JPEGEncoderState::forwardDCT(SampleBlock& block) {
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

// The nearest integer, halves away from zero. Coefficients stay far below 2^32 / 488, so the
// reciprocal is exact here.
inline int32_t JPEGEncoderState::roundedDivide(int32_t a, Divisor b) {
    const uint32_t magnitude = static_cast<uint32_t>(a < 0 ? -a : a);
    const auto quotient =
        static_cast<int32_t>((uint64_t{magnitude + b.b / 2} * b.reciprocal) >> 32);
    return a < 0 ? -quotient : quotient;
}

// Returns the block's quantised DC value, the component's next predictor.
int32_t JPEGEncoderState::codeBlock(SampleBlock& block, int t, int32_t predictor) {
    forwardDCT(block);
    int32_t quantised[64];  // in zig-zag order
    for (int k = 0; k < 64; ++k) {
        quantised[k] = roundedDivide(block[zigZag[k]], divisors[t][k]);
    }
    const int32_t dc = quantised[0];
    putRunAndValue(2 * t, 0, dc - predictor);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int32_t value = quantised[k];
        if (value == 0) {
            ++run;
            continue;
        }
        while (run > 15) {
            putSymbol(2 * t + 1, 0xF0);  // ZRL: sixteen zeros
            run -= 16;
        }
        putRunAndValue(2 * t + 1, run, value);
        run = 0;
    }
    if (run > 0) {
        putSymbol(2 * t + 1, 0x00);  // EOB
    }
    return dc;
}

// For the wide bit writer: each symbol's code word shifted left by the size that the symbol
// gives its value (its low 4 bits; the whole symbol in a DC table), that size's mask, and the
// number of bits of both.
struct SymbolCode {
    uint32_t shiftedCode;
    uint16_t valueMask;
    uint8_t total;
};

using SymbolCodeTables = std::array<std::array<SymbolCode, 256>, 4>;

SymbolCodeTables buildSymbolCodes(const HuffmanCodeTables& codes) {
    SymbolCodeTables tables{};
    for (size_t h = 0; h < 4; ++h) {
        for (size_t symbol = 0; symbol < codes[h].size(); ++symbol) {
            const uint32_t entry = codes[h][symbol];
            const uint32_t size = h % 2 == 0 ? symbol : symbol % 16;
            tables[h][symbol] = {(entry & 0xFFFFFF) << size, static_cast<uint16_t>((1u << size) - 1),
                                 static_cast<uint8_t>((entry >> 24) + size)};
        }
    }
    return tables;
}

const SymbolCodeTables symbolCodes = buildSymbolCodes(buildHuffmanCodes());

// The wide bit writer: a code word and its value's bits go in with one put, and the pending
// bits leave 32 at a time, stored as a whole word when none of its 4 bytes is FF. It writes
// straight into the output buffer, or into a block's worth of room of its own.
struct WideBitWriter {
    uint64_t buffer;  // pending bits at the top
    uint32_t count;
    uint8_t* out;

    // The symbol's code word, then the low bits of the value, or of value - 1 for a negative
    // one: the code's entry holds the code word shifted left by the value's size.
    void putSymbolAndValue(const SymbolCode& code, int32_t value) {
        const uint32_t bits = code.shiftedCode + value + ((value >> 31) & code.valueMask);
        const uint32_t total = code.total;
        const uint32_t pending = count + total;  // below 58
        buffer |= uint64_t{bits} << (64 - pending);
        const auto word = static_cast<uint32_t>(buffer >> 32);
        const uint32_t bigEndian = __builtin_bswap32(word);
        std::memcpy(out, &bigEndian, 4);  // taken only if the word is full and has no FF
        const uint32_t inverse = ~word;
        const bool hasFF = ((inverse - 0x01010101u) & ~inverse & 0x80808080u) != 0;
        const uint32_t full = pending & 32;  // 32 when a word is full, else 0
        if (full && hasFF) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                *out++ = static_cast<uint8_t>(word >> shift);
                if (static_cast<uint8_t>(word >> shift) == 0xFF) {
                    *out++ = 0x00;
                }
            }
        } else {
            out += full / 8;
        }
        buffer <<= full;
        count = pending & 31;
    }
};

// The most that one block can give: 1700 bits, every byte stuffed, and 4 bytes of slack.
constexpr size_t maxBlockBytes = 512;

// codeBlock's coding for a block that the kernels quantised: the same symbols and bits, found
// by walking the zig-zag positions of the non-zero coefficients alone.
inline int32_t JPEGEncoderState::codeQuantisedBlock(const int16_t* coefficients, uint64_t nonzero,
                                                    int t, int32_t predictor) {
    const SymbolCode* dcCodes = symbolCodes[2 * t].data();
    const SymbolCode* acCodes = symbolCodes[2 * t + 1].data();
    const auto magnitude = [](int32_t value) {
        const int32_t sign = value >> 31;
        return static_cast<uint32_t>((value ^ sign) - sign);
    };
    uint8_t room[maxBlockBytes];
    uint8_t* direct = writeError ? nullptr : output.roomFor(maxBlockBytes);
    WideBitWriter writer{wideBuffer, wideCount, direct ? direct : room};
    uint8_t* const first = writer.out;

    const int32_t dc = coefficients[0];
    const uint32_t dcSize = std::bit_width(magnitude(dc - predictor));
    writer.putSymbolAndValue(dcCodes[dcSize], dc - predictor);

    uint64_t positions = 0;  // bit k for each non-zero AC coefficient at zig-zag position k
    for (int row = 0; row < 8; ++row) {
        positions |= zigZagBits[row][(nonzero >> (8 * row)) & 0xFF];
    }
    positions &= ~uint64_t{1};
    int last = 0;
    while (positions) {
        const int k = std::countr_zero(positions);
        positions &= positions - 1;
        int run = k - last - 1;
        last = k;
        while (run > 15) {
            writer.putSymbolAndValue(acCodes[0xF0], 0);  // ZRL: sixteen zeros
            run -= 16;
        }
        const int32_t value = coefficients[zigZag[k]];
        const uint32_t size = (__builtin_clz(magnitude(value)) ^ 31) + 1;  // never 0 here
        writer.putSymbolAndValue(acCodes[run * 16 + size], value);
    }
    if (last != 63) {
        writer.putSymbolAndValue(acCodes[0x00], 0);  // EOB
    }

    wideBuffer = writer.buffer;
    wideCount = writer.count;
    const auto produced = static_cast<size_t>(writer.out - first);
    if (direct) {
        output.took(produced);
    } else {
        putBytes({room, produced});
    }
    return dc;
}

// ---- Bit writer --------------------------------------------------------------------------------

// The symbol is run and size in one byte; a negative value's bits are those of value - 1.
inline void JPEGEncoderState::putRunAndValue(int h, int run, int32_t value) {
    const uint32_t size = std::bit_width(static_cast<uint32_t>(value < 0 ? -value : value));
    putSymbol(h, run * 16 + static_cast<int>(size));
    if (size > 0) {
        const uint32_t bits = static_cast<uint32_t>(value < 0 ? value - 1 : value);
        putBits(bits & ((1u << size) - 1), size);
    }
}

inline void JPEGEncoderState::putSymbol(int h, int symbol) {
    const uint32_t entry = huffmanCodeTables[h][symbol];
    putBits(entry & 0xFFFFFF, entry >> 24);
}

// Pending bits sit at the top of bitBuffer, oldest first; whole bytes leave at once, each FF
// followed by a stuffed 00. No bit of `bits` above the low `count` may be set.
inline void JPEGEncoderState::putBits(uint32_t bits, uint32_t count) {
    uint32_t total = bitCount + count;
    if (total > 0) {
        bitBuffer |= bits << (32 - total);
    }
    while (total >= 8) {
        const uint8_t c = static_cast<uint8_t>(bitBuffer >> 24);
        putByte(c);
        if (c == 0xFF) {
            putByte(0x00);
        }
        bitBuffer <<= 8;
        total -= 8;
    }
    bitCount = total;
}

// Whole bytes out; the rest (0 to 7 bits) goes on in bitBuffer, for the padding.
void JPEGEncoderState::endWideBits() {
    while (wideCount >= 8) {
        const auto c = static_cast<uint8_t>(wideBuffer >> 56);
        putByte(c);
        if (c == 0xFF) {
            putByte(0x00);
        }
        wideBuffer <<= 8;
        wideCount -= 8;
    }
    bitCount = wideCount;
    bitBuffer = static_cast<uint32_t>(wideBuffer >> 32);
    wideBuffer = 0;
    wideCount = 0;
}

// ---- Output ------------------------------------------------------------------------------------

void JPEGEncoderState::putBytes(std::span<const uint8_t> run) {
    if (!writeError) {
        writeError = output.append(run);
    }
}

inline void JPEGEncoderState::putByte(uint8_t value) {
    if (!writeError) {
        writeError = output.appendByte(value);
    }
}

void JPEGEncoderState::finishOutput() {
    if (!writeError) {
        writeError = output.writeOut();
    }
}

Status BufferedOutput::append(std::span<const uint8_t> run) {
    while (run.size() > sizeof buffer - heldCount && !heldError) {
        const size_t room = sizeof buffer - heldCount;
        std::memcpy(buffer + heldCount, run.data(), room);
        heldCount = sizeof buffer;
        run = run.subspan(room);
        writeOut();
    }
    if (heldError) {
        return heldError;
    }
    std::memcpy(buffer + heldCount, run.data(), run.size());
    heldCount += run.size();
    return std::nullopt;
}

inline Status BufferedOutput::appendByte(uint8_t value) {
    if (heldError) {
        return heldError;
    }
    if (heldCount == sizeof buffer) {
        if (Status error = writeOut()) {
            return error;
        }
    }
    buffer[heldCount++] = value;
    return std::nullopt;
}

// One write of every held byte; on failure the bytes the file took leave the front.
Status BufferedOutput::writeOut() {
    if (heldError) {
        return heldError;
    }
    if (heldCount == 0) {
        return std::nullopt;
    }
    size_t taken = 0;
    if (Status error = file.write(buffer, heldCount, taken)) {
        taken = std::min(taken, heldCount);
        std::memmove(buffer, buffer + taken, heldCount - taken);
        heldCount -= taken;
        heldError = error;
        return error;
    }
    heldCount = 0;
    return std::nullopt;
}

}  // namespace

// ---- For the tests -----------------------------------------------------------------------------

namespace {

// The tests' state writes nothing.
class NoFile : public ByteSink {
public:
    Status write(const uint8_t*, size_t size, size_t& taken) override {
        taken = size;
        return std::nullopt;
    }
};

}  // namespace

void jpeg_writer_detail::plainMCUCoefficients(const DecodedImage& picture, uint32_t left,
                                              uint32_t top, int16_t (&coefficients)[6][64]) {
    NoFile noFile;
    JPEGEncoderState state(noFile);
    state.scaleQuantTables();
    SampleBlock blocks[6];
    SampleBlock cbQuarters[4], crQuarters[4];
    for (uint32_t i = 0; i < 4; ++i) {
        JPEGEncoderState::readPixelBlock(picture, left + 8 * (i % 2), top + 8 * (i / 2), blocks[i],
                                         cbQuarters[i], crQuarters[i]);
    }
    JPEGEncoderState::averageChroma(cbQuarters, blocks[4]);
    JPEGEncoderState::averageChroma(crQuarters, blocks[5]);
    for (int b = 0; b < 6; ++b) {
        JPEGEncoderState::forwardDCT(blocks[b]);
        for (int k = 0; k < 64; ++k) {
            coefficients[b][zigZag[k]] = static_cast<int16_t>(JPEGEncoderState::roundedDivide(
                blocks[b][zigZag[k]], state.divisor(b < 4 ? 0 : 1, k)));
        }
    }
}

void jpeg_writer_detail::fastMCUCoefficients(const MCUKernels& kernels, const DecodedImage& picture,
                                             uint32_t left, uint32_t top, QuantisedMCU& out) {
    NoFile noFile;
    JPEGEncoderState state(noFile);
    state.scaleQuantTables();
    MCUSamples samples;
    JPEGEncoderState::readMCU(kernels, picture, left, top, samples);
    kernels.transformMCU(samples, state.reciprocals(), out);
}
