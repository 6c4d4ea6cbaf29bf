// The entropy coder: the Huffman codes of the four tables, the coding of each block's quantised
// coefficients (T.81 F.1.2: the DC difference, runs of zeros with the next value, ZRL and EOB),
// and the bit writer with its byte stuffing and the scan's final padding.
#include <algorithm>
#include <bit>
#include <cstring>

#include "jpeg_writer_detail.h"

namespace jpeg_writer_detail {
namespace {

// ---- Codes -------------------------------------------------------------------------------------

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

}  // namespace

// Built before main runs: the tables are only read while encoding.
const HuffmanCodeTables huffmanCodeTables = buildHuffmanCodes();

namespace {

// For putRunAndValue: each symbol's code word shifted left by the size that the symbol gives its
// value (its low 4 bits; the whole symbol in a DC table), that size's mask, and the number of
// bits of both.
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
            tables[h][symbol] = {(entry & 0xFFFFFF) << size,
                                 static_cast<uint16_t>((1u << size) - 1),
                                 static_cast<uint8_t>((entry >> 24) + size)};
        }
    }
    return tables;
}

// Defined after huffmanCodeTables in this unit, so built after it.
const SymbolCodeTables symbolCodes = buildSymbolCodes(huffmanCodeTables);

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

// ---- Bit writer --------------------------------------------------------------------------------

// The pending bits sit at the top of `buffer`, oldest first, and leave 32 at a time, stored as a
// whole word when none of its 4 bytes is FF. It writes straight into the output buffer, or into
// a room of its own (see putCoded).
struct BitWriter {
    uint64_t buffer;
    uint32_t count;  // 0 to 31 after each put
    uint8_t* out;

    // The low `n` bits of `bits` (1 to 27; no bit above them set), most significant first.
    void putBits(uint32_t bits, uint32_t n) {
        const uint32_t pending = count + n;  // below 59
        buffer |= uint64_t{bits} << (64 - pending);
        const auto word = static_cast<uint32_t>(buffer >> 32);
        const uint32_t bigEndian =
            std::endian::native == std::endian::little ? __builtin_bswap32(word) : word;
        std::memcpy(out, &bigEndian, 4);  // kept only if the word is full and has no FF
        const uint32_t inverse = ~word;
        const bool hasFF = ((inverse - 0x01010101u) & ~inverse & 0x80808080u) != 0;
        const uint32_t full = pending & 32;  // 32 when a word is full, else 0
        if (full && hasFF) {
            putStuffed(word, 4);
        } else {
            out += full / 8;
        }
        buffer <<= full;
        count = pending & 31;
    }

    // The top `bytes` bytes of `word`, each FF followed by a stuffed 00.
    void putStuffed(uint32_t word, uint32_t bytes) {
        for (uint32_t i = 0; i < bytes; ++i) {
            const auto c = static_cast<uint8_t>(word >> (24 - 8 * i));
            *out++ = c;
            if (c == 0xFF) {
                *out++ = 0x00;
            }
        }
    }
};

// The code word of a symbol that gives its value no bits (EOB, ZRL).
inline void putSymbol(BitWriter& bits, int h, int symbol) {
    const SymbolCode& code = symbolCodes[h][symbol];
    bits.putBits(code.shiftedCode, code.total);
}

constexpr bool notZero = true;

// The symbol is run and size in one byte, size being the number of bits of |value|; its code
// word and the value's bits go in with one put, a negative value's bits being those of
// value - 1. An AC value is never 0, and its size needs no test for 0.
template <bool valueIsNotZero = false>
inline void putRunAndValue(BitWriter& bits, int h, int run, int32_t value) {
    const int32_t sign = value >> 31;
    const auto magnitude = static_cast<uint32_t>((value ^ sign) - sign);
    const uint32_t size = valueIsNotZero ? (__builtin_clz(magnitude) ^ 31) + 1
                                         : static_cast<uint32_t>(std::bit_width(magnitude));
    const SymbolCode& code = symbolCodes[h][run * 16 + size];
    bits.putBits(code.shiftedCode + value + (sign & code.valueMask), code.total);
}

// The most that one block can give: 1700 bits, every byte stuffed, and 4 bytes of slack.
constexpr size_t maxBlockBytes = 512;

// Runs `code` on the state's bit writer, whose bytes (`most` at the most) go straight into the
// output buffer where they fit, else through putBytes: the file sees the same writes.
template <size_t most, typename Code>
void putCoded(JPEGEncoderState& state, Code code) {
    uint8_t room[most];
    uint8_t* direct = state.writeError ? nullptr : state.output.roomFor(most);
    BitWriter bits{state.bitBuffer, state.bitCount, direct ? direct : room};
    uint8_t* const first = bits.out;
    code(bits);
    state.bitBuffer = bits.buffer;
    state.bitCount = bits.count;
    const auto produced = static_cast<size_t>(bits.out - first);
    if (direct) {
        state.output.took(produced);
    } else {
        state.putBytes({room, produced});
    }
}

// ---- Blocks ------------------------------------------------------------------------------------

// A block of the MCU with quantisation table t and its component's predictor; returns the
// block's quantised DC value, the component's next predictor. The AC coefficients are visited in
// zig-zag order through the non-zero ones alone: the run before each is its distance from the
// one before it.
int32_t codeBlock(JPEGEncoderState& state, const QuantisedMCU& mcu, int block, int t,
                  int32_t predictor) {
    const int16_t* coefficients = mcu.coefficients[block];
    const uint64_t nonzero = mcu.nonzero[block];
    const int32_t dc = coefficients[0];
    putCoded<maxBlockBytes>(state, [&](BitWriter& bits) {
        putRunAndValue(bits, 2 * t, 0, dc - predictor);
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
                putSymbol(bits, 2 * t + 1, 0xF0);  // ZRL: sixteen zeros
                run -= 16;
            }
            putRunAndValue<notZero>(bits, 2 * t + 1, run, coefficients[zigZag[k]]);
        }
        if (last != 63) {
            putSymbol(bits, 2 * t + 1, 0x00);  // EOB
        }
    });
    return dc;
}

}  // namespace

// Y Y Y Y with table 0, then Cb and Cr with table 1.
void JPEGEncoderState::codeMCU(const QuantisedMCU& mcu, int32_t (&dcPredictors)[3]) {
    for (int block = 0; block < 6; ++block) {
        const int component = block < 4 ? 0 : block - 3;
        dcPredictors[component] =
            codeBlock(*this, mcu, block, component == 0 ? 0 : 1, dcPredictors[component]);
    }
}

// 1-bits up to the next byte boundary; the pending whole bytes go out, and the bits left after
// them are dropped.
void JPEGEncoderState::putPadding() {
    putCoded<16>(*this, [](BitWriter& bits) {
        bits.putBits(0x7F, 7);
        bits.putStuffed(static_cast<uint32_t>(bits.buffer >> 32), bits.count / 8);
        bits.buffer = 0;
        bits.count = 0;
    });
}

}  // namespace jpeg_writer_detail
