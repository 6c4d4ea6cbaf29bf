// The tables that every file carries and the header segments that carry them: DQT with both
// quantisation tables, SOF0, and DHT with the four Huffman tables.
#include <algorithm>
#include <bit>
#include <cstring>

#include "jpeg_writer_detail.h"

namespace jpeg_writer_detail {
namespace {

// ---- Tables ------------------------------------------------------------------------------------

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

// Both DC tables code the same twelve symbols, the sizes 0 to 11 of a DC difference; the counts of
// each DC table add up to 12, so this one list serves both.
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

}  // namespace

// The order is the index h used throughout: 2t is table t's DC table and 2t + 1 its AC table, as
// codeBlock and buildHuffmanCodes read them. Each AC row's counts add up to 162, the length of its
// value list. Being constexpr, the array is constant-initialised, so the dynamic initialisation of
// huffmanCodeTables in another unit can read it.
constexpr HuffmanTableSpec huffmanTableSpecs[4] = {
    // T.81 table K.3, DC luminance
    {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, dcValues},
    {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125}, acLuminanceValues},
    // T.81 table K.4, DC chrominance
    {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, dcValues},
    {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119}, acChrominanceValues},
};


// ---- Scaling -----------------------------------------------------------------------------------

void scaleQuantTables(uint8_t (&quantTables)[2][64], QuantReciprocals& divisors) {
    // At quality 75 the scale is 200 - 150 = 50, so each entry is roughly halved.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < 64; ++k) {
            // Entries are rounded and kept within 1 to 255, so each fits the 8-bit DQT entry and
            // no divisor is 0: luminance 16 gives (800 + 50) / 100 = 8, and chrominance 99 gives
            // 50.
            quantTables[t][k] = static_cast<uint8_t>(
                std::clamp((baseQuantTables[t][k] * scale + 50) / 100, 1, 255));
            // The DCT's factor 8 goes into the divisor.
            const uint32_t b = 8u * quantTables[t][k];
            // For entry 8, b = 64 and s = bit_width(63) - 1 = 5. The multiplier is then ceil(2^21
            // / 64) = 32768 and the scale 2^11. For n = 100, (100 * 32768) >> 16 = 50, and (50 *
            // 2048) >> 16 = 1, which is 100 div 64.
            const int s = std::bit_width(b - 1) - 1;  // 2^s < b <= 2^(s + 1)
            const auto multiplier =
                static_cast<uint32_t>(((uint64_t{1} << (16 + s)) + b - 1) / b);
            // DQT takes the table in zig-zag order, while the quantisers index by natural
            // position, hence zigZag[k]. The half divisor is added to the magnitude before the
            // division, so the division rounds halves away from zero.
            divisors.half[t][zigZag[k]] = static_cast<uint16_t>(b / 2);
            divisors.multiplier[t][zigZag[k]] = static_cast<uint16_t>(multiplier);
            divisors.scale[t][zigZag[k]] = static_cast<uint16_t>(1u << (16 - s));
        }
    }
}

// ---- Header segments ---------------------------------------------------------------------------

void JPEGEncoderState::putSegmentHeader(uint8_t marker, uint32_t length) {
    // The length counts its own two bytes and the segment's body, but not the marker; it is
    // written big-endian.
    headerScratch[0] = 0xFF;
    headerScratch[1] = marker;
    headerScratch[2] = static_cast<uint8_t>(length >> 8);
    headerScratch[3] = static_cast<uint8_t>(length);
    putBytes({headerScratch, 4});
}

void JPEGEncoderState::putQuantTables() {
    // 132 bytes: the two length bytes, then for each table one precision-and-identifier byte and
    // its 64 entries.
    putSegmentHeader(0xDB, 2 + 2 * (1 + 64));
    for (uint8_t t = 0; t < 2; ++t) {
        putByte(t);  // 8-bit entries, identifier t
        putBytes(quantTables[t]);
    }
}

void JPEGEncoderState::putFrameHeader(uint32_t width, uint32_t height) {
    // 17 is the two length bytes and the 15 bytes of the body.
    putSegmentHeader(0xC0, 17);
    // Height and width go out as 16 bits each, high byte first. Y sampled 2x2 against Cb and Cr at
    // 1x1 makes the MCU 16 x 16 pixels with six blocks, the order Y Y Y Y Cb Cr in which codeMCU
    // codes them.
    const uint8_t body[15] = {
        8,  // bits per sample
        static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
        static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
        3,              // components, each: identifier, sampling factors (h v), quantisation table
        1, 0x22, 0,     // Y  2x2
        2, 0x11, 1,     // Cb 1x1
        3, 0x11, 1,     // Cr 1x1
    };
    // The body's 15 bytes fit the 16-byte headerScratch.
    std::memcpy(headerScratch, body, sizeof body);
    putBytes({headerScratch, sizeof body});
}

void JPEGEncoderState::putHuffmanTables() {
    // The length is counted before anything is written, since the segment header comes first. With
    // these tables it is 2 + 29 + 179 + 29 + 179 = 418.
    uint32_t length = 2;
    for (const HuffmanTableSpec& spec : huffmanTableSpecs) {
        length += 1 + 16 + static_cast<uint32_t>(spec.values.size());
    }
    putSegmentHeader(0xC4, length);
    for (const HuffmanTableSpec& spec : huffmanTableSpecs) {
        // Each table goes out as its class-and-identifier byte, its 16 counts and then its
        // symbols. The tables follow the order of huffmanTableSpecs, so the identifiers match the
        // indices the entropy coder uses.
        putByte(spec.classAndId);
        putBytes(spec.counts);
        putBytes(spec.values);
    }
}

}  // namespace jpeg_writer_detail
