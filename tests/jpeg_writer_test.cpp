// The JPEG writer, byte for byte: the header block, the coded scans of small pictures, the
// Huffman codes, the buffered output with its first-error rule and the size limit; then
// libjpeg as an independent reader: its standard tables, the DC predictors and a round trip of
// a real photo.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "heic_decoder.h"
#include "jpeg_writer.h"
#include "jpeg_writer_detail.h"
#include "platform.h"
#include "picture_builder.h"
#include "recording_sink.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 155 bytes of SOI, DQT and SOF0 are followed by a 420-byte DHT segment ending at 575, then the
// 14-byte SOS header.
constexpr size_t scanStart = 589;  // the header block ends with the SOS header at 575 to 588

// ---- Fixtures --------------------------------------------------------------------------------

Bytes encode(const DecodedImage& picture) {
    // EXPECT rather than ASSERT: a failed status is recorded, but the bytes written so far are
    // still returned.
    RecordingSink sink;
    const Status status = encodeJPEG(sink, picture);
    EXPECT_FALSE(status) << status->text;
    return sink.bytes;
}

// The coded data between the SOS header and the 2-byte EOI. A file too short to hold both gives an
// empty result.
Bytes scanOf(const Bytes& file) {
    if (file.size() < scanStart + 2) {
        return {};
    }
    return Bytes(file.begin() + scanStart, file.end() - 2);
}

// Reads two hex digits every three characters, so a trailing space is optional: "FF D8" and "FF D8
// " both give {0xFF, 0xD8}.
Bytes hex(const std::string& text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 3) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Uppercase, space-separated, with no leading space. Comparing these strings makes a failing test
// print readable bytes.
std::string hexOf(const Bytes& bytes) {
    std::string text;
    char digits[4];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, text.empty() ? "%02X" : " %02X", b);
        text += digits;
    }
    return text;
}

// A coded picture from its bits ('0' and '1'; anything else is ignored): packed, each FF
// followed by 00, and the last byte padded with 1-bits.
Bytes scanFromBits(const std::string& bits) {
    Bytes bytes;
    int count = 0;
    unsigned byte = 0;
    // Shifts each bit in from the right, most significant first. Every eighth bit completes a
    // byte, and a completed FF gets the 00 that the JPEG scan rules require after it.
    const auto put = [&](unsigned bit) {
        byte = byte << 1 | bit;
        if (++count == 8) {
            bytes.push_back(static_cast<uint8_t>(byte));
            if (byte == 0xFF) {
                bytes.push_back(0x00);
            }
            count = 0;
            byte = 0;
        }
    };
    for (char c : bits) {
        if (c == '0' || c == '1') {
            put(c == '1');
        }
    }
    // Pads with 1-bits to a byte boundary. For example, 12 bits of data get four 1-bits.
    while (count != 0) {
        put(1);
    }
    return bytes;
}

// A picture whose pixel rows lie in memory the test controls: each row ends where a page ends,
// and the page behind the last row cannot be read. `unreadableRow`, if set, is made unreadable
// too (its row is then the only one on its page).
class GuardedPicture {
public:
    GuardedPicture(uint32_t width, uint32_t height, std::optional<uint32_t> unreadableRow = {}) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t rowBytes = 4 * size_t{width};
        // Rounds each row up to whole pages. With 4096-byte pages, widths 1, 17 and 1001 (4, 68
        // and 4004 bytes) take one page, and width 1025 (4100 bytes) takes two.
        stride_ = (rowBytes + page - 1) / page * page;
        // One more page after the last row serves as the unreadable guard.
        size_ = stride_ * height + page;
        void* memory =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(memory, MAP_FAILED);
        base_ = static_cast<uint8_t*>(memory);
        std::mt19937 random(7);
        // Random but fixed pixels, so every run encodes the same picture.
        for (size_t i = 0; i < stride_ * height; ++i) {
            base_[i] = static_cast<uint8_t>(random());
        }
        mprotect(base_ + stride_ * height, page, PROT_NONE);
        if (unreadableRow) {
            // Protects the whole stride of that row, including the padding in front of its pixels.
            mprotect(base_ + stride_ * *unreadableRow, stride_, PROT_NONE);
        }
        picture.width = width;
        picture.height = height;
        picture.stride = stride_;
        // Shifted so that 4 * width bytes end each row at a page end.
        picture.pixels.reset(base_ + stride_ - rowBytes);
    }
    ~GuardedPicture() {
        // The pointer gives up ownership without freeing, because the memory came from mmap;
        // munmap then returns the whole mapping.
        picture.pixels.release();
        munmap(base_, size_);
    }

    DecodedImage picture;

private:
    uint8_t* base_ = nullptr;
    size_t stride_ = 0;
    size_t size_ = 0;
};

// ---- libjpeg as the reader -------------------------------------------------------------------

struct LibjpegErrors {
    // Must stay the first member: libjpeg's err points at it, and the callbacks cast that pointer
    // back to LibjpegErrors.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    int warnings = 0;
    char message[JMSG_LENGTH_MAX] = "";
};

// Makes libjpeg's fatal errors format their message and longjmp to jump instead of exiting.
// Messages with a level below zero (warnings) are counted and not printed.
void attachErrors(j_common_ptr info, LibjpegErrors& errors) {
    info->err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = [](j_common_ptr cinfo) {
        auto* errors = reinterpret_cast<LibjpegErrors*>(cinfo->err);
        cinfo->err->format_message(cinfo, errors->message);
        std::longjmp(errors->jump, 1);
    };
    errors.manager.emit_message = [](j_common_ptr cinfo, int level) {
        if (level < 0) {
            ++reinterpret_cast<LibjpegErrors*>(cinfo->err)->warnings;
        }
    };
}

struct LibjpegPicture {
    std::string error;  // empty when libjpeg read the file
    int warnings = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes rgb;
};

LibjpegPicture decodeWithLibjpeg(const Bytes& file) {
    LibjpegPicture result;
    jpeg_decompress_struct info;
    LibjpegErrors errors;
    attachErrors(reinterpret_cast<j_common_ptr>(&info), errors);
    // setjmp returns nonzero only when error_exit has jumped back. The libjpeg state is then
    // destroyed, and the result carries the message instead of pixels.
    if (setjmp(errors.jump)) {
        result.error = errors.message;
        jpeg_destroy_decompress(&info);
        return result;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), file.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    result.width = info.output_width;
    result.height = info.output_height;
    result.rgb.resize(size_t{result.width} * result.height * 3);
    // Reads one scanline at a time into its place in rgb, three bytes per pixel.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = result.rgb.data() + size_t{info.output_scanline} * result.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    result.warnings = errors.warnings;
    return result;
}

// The quantised DC value of every block, per component, blocks row by row.
std::vector<std::vector<int>> dcValuesWithLibjpeg(const Bytes& file) {
    std::vector<std::vector<int>> components(3);
    jpeg_decompress_struct info;
    LibjpegErrors errors;
    attachErrors(reinterpret_cast<j_common_ptr>(&info), errors);
    if (setjmp(errors.jump)) {
        ADD_FAILURE() << errors.message;
        jpeg_destroy_decompress(&info);
        return {};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), file.size());
    jpeg_read_header(&info, TRUE);
    // Gives the quantised coefficients without an inverse DCT. libjpeg has already undone the DC
    // prediction, so each DC value is absolute.
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&info);
    for (int c = 0; c < 3; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        for (JDIMENSION by = 0; by < component.height_in_blocks; ++by) {
            // One row of blocks for component c. Element [0] of each block is its DC coefficient.
            JBLOCKARRAY row = info.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&info),
                                                           coefficients[c], by, 1, FALSE);
            for (JDIMENSION bx = 0; bx < component.width_in_blocks; ++bx) {
                components[c].push_back(row[0][bx][0]);
            }
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    EXPECT_EQ(errors.warnings, 0);
    return components;
}

// The DHT payloads (class and identifier byte, counts, values) that libjpeg writes with its
// standard tables, by class and identifier.
std::map<uint8_t, Bytes> libjpegStandardHuffmanTables() {
    const DecodedImage picture = noisePicture(16, 16, 3);
    Bytes rgb;
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            // Keeps R, G and B and drops the alpha byte, as libjpeg takes three components.
            rgb.insert(rgb.end(), picture.row(y) + 4 * x, picture.row(y) + 4 * x + 3);
        }
    }
    unsigned char* output = nullptr;
    unsigned long outputSize = 0;
    jpeg_compress_struct info;
    LibjpegErrors errors;
    attachErrors(reinterpret_cast<j_common_ptr>(&info), errors);
    if (setjmp(errors.jump)) {
        ADD_FAILURE() << errors.message;
        jpeg_destroy_compress(&info);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &output, &outputSize);
    info.image_width = 16;
    info.image_height = 16;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults bring libjpeg's standard Huffman tables, which it then writes into the file.
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < 16) {
        // 48 bytes per row: 16 pixels of 3 bytes.
        JSAMPROW row = rgb.data() + info.next_scanline * 48;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);

    std::map<uint8_t, Bytes> tables;
    const Bytes file(output, output + outputSize);
    std::free(output);
    // Walks the marker segments from just after SOI until SOS. Each length counts its own two
    // bytes, so the next marker starts at at + 2 + length.
    for (size_t at = 2; at + 4 <= file.size() && file[at] == 0xFF && file[at + 1] != 0xDA;) {
        const size_t length = size_t{file[at + 2]} << 8 | file[at + 3];
        if (file[at + 1] == 0xC4) {
            // One DHT segment can hold several tables. Each takes 1 class-and-identifier byte, 16
            // counts and then as many values as the counts add up to, so 17 + count bytes in all.
            for (size_t p = at + 4; p < at + 2 + length;) {
                size_t count = 0;
                for (int i = 1; i <= 16; ++i) {
                    count += file[p + i];
                }
                tables[file[p]] = Bytes(file.begin() + p, file.begin() + p + 17 + count);
                p += 17 + count;
            }
        }
        at += 2 + length;
    }
    return tables;
}

// ---- Header block ----------------------------------------------------------------------------

const Bytes quantTable0 = hex(
    "08 06 06 07 06 05 08 07 07 07 09 09 08 0A 0C 14 "
    "0D 0C 0B 0B 0C 19 12 13 0F 14 1D 1A 1F 1E 1D 1A "
    "1C 1C 20 24 2E 27 20 22 2C 23 1C 1C 28 37 29 2C "
    "30 31 34 34 34 1F 27 39 3D 38 32 3C 2E 33 34 32 ");
// The first 16 entries are listed; the remaining 48 are 50.
const Bytes quantTable1 = [] {
    Bytes table = hex("09 09 09 0C 0B 0C 18 0D 0D 18 32 21 1C 21 32 32 ");
    table.resize(64, 50);
    return table;
}();

struct HeaderCase {
    uint32_t width, height;
    const char* sizeBytes;  // offsets 141 to 144: height, width
};

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.width << "x" << c.height; }

class HeaderBlock : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderBlock, IsFixedButForTheSizeAndEndsWithEOI) {
    const HeaderCase& c = GetParam();
    const Bytes file = encode(noisePicture(c.width, c.height, 1));
    ASSERT_GT(file.size(), scanStart + 2);

    // DQT length 0x84 = 132: two length bytes plus two tables of 1 + 64 bytes, the first tagged 00
    // and the second tagged 01.
    Bytes expected = hex("FF D8 FF DB 00 84 00 ");  // SOI, no APPn, DQT
    expected.insert(expected.end(), quantTable0.begin(), quantTable0.end());
    expected.push_back(0x01);
    expected.insert(expected.end(), quantTable1.begin(), quantTable1.end());
    // SOF0 of length 17 with 8-bit samples and three components. Y is sampled 2 x 2 with table 0;
    // Cb and Cr are sampled 1 x 1 with table 1, which makes 4:2:0.
    const Bytes frame =
        hex(std::string("FF C0 00 11 08 ") + c.sizeBytes + " 03 01 22 00 02 11 01 03 11 01 ");
    expected.insert(expected.end(), frame.begin(), frame.end());
    // 2 (SOI) + 134 (DQT) + 19 (SOF0) = 155.
    ASSERT_EQ(expected.size(), 155u);
    EXPECT_EQ(hexOf(Bytes(file.begin(), file.begin() + 155)), hexOf(expected));

    // DHT length 0x01A2 = 418, so the segment runs from 155 to 575.
    EXPECT_EQ(hexOf(Bytes(file.begin() + 155, file.begin() + 159)), "FF C4 01 A2");
    // The DHT class and identifier bytes, each followed by 16 counts and its values.
    EXPECT_EQ(file[159], 0x00);
    // The DC tables hold 12 values and the AC tables 162, which places each table's class byte at
    // the offsets below.
    EXPECT_EQ(file[159 + 17 + 12], 0x10);
    EXPECT_EQ(file[159 + 2 * 17 + 12 + 162], 0x01);
    EXPECT_EQ(file[159 + 3 * 17 + 2 * 12 + 162], 0x11);
    // SOS with three components (Y on tables 0 and 0, Cb and Cr on tables 1 and 1) covering
    // spectral positions 0 to 63.
    EXPECT_EQ(hexOf(Bytes(file.begin() + 575, file.begin() + 589)),
              "FF DA 00 0C 03 01 00 02 11 03 11 00 3F 00");
    EXPECT_EQ(hexOf(Bytes(file.end() - 2, file.end())), "FF D9");

    if (c.width > 65500 || c.height > 65500) {
        return;  // beyond what libjpeg reads
    }
    const LibjpegPicture decoded = decodeWithLibjpeg(file);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.warnings, 0);
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
}

// 65535 is the largest size the 16-bit fields hold. 17 x 33 leaves partial MCUs at both edges, and
// its bytes read height 0x21 = 33, then width 0x11 = 17.
INSTANTIATE_TEST_SUITE_P(Sizes, HeaderBlock,
                         testing::Values(HeaderCase{300, 200, "00 C8 01 2C"},
                                         HeaderCase{1, 1, "00 01 00 01"},
                                         HeaderCase{65535, 1, "00 01 FF FF"},
                                         HeaderCase{1, 65535, "FF FF 00 01"},
                                         HeaderCase{17, 33, "00 21 00 11"}),
                         [](const testing::TestParamInfo<HeaderCase>& info) {
                             return testing::PrintToString(info.param);
                         });

// The four standard tables, in the order DC 0, AC 0, DC 1, AC 1, must make up the 416 bytes from
// 159 to 575.
TEST(HuffmanTables, AreTheStandardTablesThatLibjpegWrites) {
    const Bytes file = encode(uniformPicture(16, 16, {128, 128, 128, 255}));
    const std::map<uint8_t, Bytes> standard = libjpegStandardHuffmanTables();
    ASSERT_EQ(standard.size(), 4u);
    Bytes expected;
    for (uint8_t classAndId : {0x00, 0x10, 0x01, 0x11}) {
        expected.insert(expected.end(), standard.at(classAndId).begin(),
                        standard.at(classAndId).end());
    }
    ASSERT_EQ(expected.size(), 575u - 159u);
    EXPECT_EQ(hexOf(Bytes(file.begin() + 159, file.begin() + 575)), hexOf(expected));
}

struct CodeCase {
    int table;
    int symbol;
    uint32_t length;
    uint32_t code;
};

// Each entry keeps the code length in its top 8 bits and the code in the low 24. A length of 0
// marks a symbol that the table does not contain.
TEST(HuffmanTables, GiveTheStandardCodes) {
    const CodeCase cases[] = {
        {0, 0, 2, 0b00},                    // DC luminance, difference 0
        {0, 11, 9, 0b111111110},            // DC luminance, size 11
        {1, 0x00, 4, 0b1010},               // AC luminance EOB
        {1, 0xF0, 11, 0b11111111001},       // AC luminance ZRL
        {1, 0xFA, 16, 0b1111111111111110},  // AC luminance, run 15 size 10
        {1, 0x10, 0, 0},                    // AC luminance, run 1 size 0: no symbol, no code
        {3, 0x00, 2, 0b00},                 // AC chrominance EOB
        {3, 0xF0, 10, 0b1111111010},        // AC chrominance ZRL
        {3, 0x0B, 0, 0},                    // AC chrominance, size 11: no symbol, no code
    };
    for (const CodeCase& c : cases) {
        const uint32_t entry = jpeg_writer_detail::huffmanCodeTables[c.table][c.symbol];
        EXPECT_EQ(entry >> 24, c.length) << "table " << c.table << " symbol " << c.symbol;
        EXPECT_EQ(entry & 0xFFFFFF, c.code) << "table " << c.table << " symbol " << c.symbol;
    }
}

// ---- Coded scans -----------------------------------------------------------------------------

struct ScanCase {
    const char* name;
    uint32_t width, height;
    Rgba (*pixelOf)(uint32_t x, uint32_t y);
    const char* scan;
};

constexpr Rgba grey{128, 128, 128, 255};
constexpr Rgba black{0, 0, 0, 255};
constexpr Rgba white{255, 255, 255, 255};
constexpr Rgba red{255, 0, 0, 255};
constexpr Rgba halfWhite{255, 255, 255, 128};
constexpr Rgba halfNearBlack{1, 1, 1, 128};

const char* const greyScan = "28 A2 8A 00";
const char* const blackScan = "F9 FE 8A 28 A0 0F";
const char* const redScan = "E2 E8 A2 8A F9 93 F7 13";

// 1 x 1 red gives the same scan as 16 x 16 red, since the missing pixels repeat the edge.
// Half-transparent white premultiplies to 255 * 128 * 257 / 65280 = 128 and so gives the grey
// scan, and half-transparent near-black gives 0, which is black.
const ScanCase scanCases[] = {
    {"Grey", 16, 16, [](uint32_t, uint32_t) { return grey; }, greyScan},
    {"Black", 16, 16, [](uint32_t, uint32_t) { return black; }, blackScan},
    {"TransparentColours", 16, 16,
     [](uint32_t x, uint32_t y) {
         // Alpha 0 makes every colour black after premultiplication, hence the black scan.
         return Rgba{uint8_t(x * 16), uint8_t(y * 16), uint8_t(x * y), 0};
     },
     blackScan},
    {"BlackLeftWhiteRight", 16, 16, [](uint32_t x, uint32_t) { return x < 8 ? black : white; },
     "F9 FE BE FF 00 AF 80 2B EF FA 00"},
    {"RedPixel", 1, 1, [](uint32_t, uint32_t) { return red; }, redScan},
    {"Red", 16, 16, [](uint32_t, uint32_t) { return red; }, redScan},
    {"HalfBlackHalfWhite8x8", 8, 8, [](uint32_t x, uint32_t) { return x < 4 ? black : white; },
     "4F D9 97 FE 66 9F FB 74 FF 00 DA D5 F4 05 7C FF 00 FB 32 FF 00 CC D3 FF 00 6E 9F FB 5A BE 80 "
     "A0 0F"},
    {"GreyTwoMCUs", 17, 1, [](uint32_t, uint32_t) { return grey; }, "28 A2 8A 00 28 A2 8A 00"},
    {"HalfTransparentWhite", 16, 16, [](uint32_t, uint32_t) { return halfWhite; }, greyScan},
    {"HalfTransparentNearBlack", 16, 16, [](uint32_t, uint32_t) { return halfNearBlack; },
     blackScan},
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class CodedScan : public testing::TestWithParam<ScanCase> {};

TEST_P(CodedScan, IsExact) {
    const ScanCase& c = GetParam();
    const Bytes file = encode(makePicture(c.width, c.height, c.pixelOf));
    EXPECT_EQ(hexOf(scanOf(file)), c.scan);
    // libjpeg must read the file without a single warning, not just produce the right bytes.
    EXPECT_EQ(decodeWithLibjpeg(file).warnings, 0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, CodedScan, testing::ValuesIn(scanCases),
                         [](const testing::TestParamInfo<ScanCase>& info) {
                             // The case name becomes the test name, so names must stay unique and
                             // valid as identifiers.
                             return info.param.name;
                         });

// A Y block holding only the highest frequency, twice in each direction: its quantised AC
// values are all 0 but the one at zig-zag position 63.
TEST(CodedScan, BlockEndingInPosition63HasThreeZRLsAndNoEOB) {
    // The 8-point DCT basis at frequency 7. It repeats every 8 pixels, so all four Y blocks of the
    // MCU are alike.
    const auto basis = [](uint32_t i) { return std::cos((2 * (i % 8) + 1) * 7 * M_PI / 16); };
    const Bytes file = encode(makePicture(16, 16, [&](uint32_t x, uint32_t y) {
        const auto v = static_cast<uint8_t>(std::lround(128 + 125 * basis(x) * basis(y)));
        return Rgba{v, v, v, 255};
    }));
    // 1 DC position + 48 zeros + a run of 14 reaches zig-zag position 63. The block ends exactly
    // there, so no EOB follows.
    const std::string yBlock =
        "00 "                                   // DC difference 0
        "11111111001 11111111001 11111111001 "  // three ZRL: 48 zeros
        "1111111111101110 1010 ";               // run 14 size 4, the value 10; no EOB
    // The grey chroma gives DC difference 0 and then an immediate EOB.
    const std::string chromaBlock = "00 00 ";   // DC difference 0, EOB
    EXPECT_EQ(hexOf(scanOf(file)),
              hexOf(scanFromBits(yBlock + yBlock + yBlock + yBlock + chromaBlock + chromaBlock)));
}

// Predictors run on across MCU rows: with four colours in four MCUs, libjpeg reads back each
// block's DC value as that colour gives it in a file of its own, which it could not if a
// predictor started again at a row.
TEST(CodedScan, PredictorsCarryOverFromRowToRow) {
    const Rgba colours[4] = {
        {200, 30, 30, 255}, {30, 200, 60, 255}, {40, 30, 220, 255}, {230, 220, 40, 255}};
    // Four MCUs, numbered 0 and 1 in the top row and 2 and 3 in the bottom row.
    const Bytes file = encode(makePicture(
        32, 32, [&](uint32_t x, uint32_t y) { return colours[2 * (y / 16) + x / 16]; }));
    const std::vector<std::vector<int>> dc = dcValuesWithLibjpeg(file);
    ASSERT_EQ(dc.size(), 3u);
    ASSERT_EQ(dc[0].size(), 16u);  // 4 x 4 Y blocks
    ASSERT_EQ(dc[1].size(), 4u);   // 2 x 2 Cb blocks
    for (int mcu = 0; mcu < 4; ++mcu) {
        const std::vector<std::vector<int>> alone =
            dcValuesWithLibjpeg(encode(uniformPicture(16, 16, colours[mcu])));
        ASSERT_EQ(alone.size(), 3u);
        const int mx = mcu % 2, my = mcu / 2;
        for (int q = 0; q < 4; ++q) {
            // Y blocks sit in a 4-wide grid. Quadrant q of MCU (mx, my) is at row 2 * my + q / 2
            // and column 2 * mx + q % 2; for MCU 3 and q = 3 that is block 15.
            EXPECT_EQ(dc[0][(2 * my + q / 2) * 4 + 2 * mx + q % 2], alone[0][0])
                << "MCU " << mcu << " Y " << q;
        }
        EXPECT_EQ(dc[1][mcu], alone[1][0]) << "MCU " << mcu << " Cb";
        EXPECT_EQ(dc[2][mcu], alone[2][0]) << "MCU " << mcu << " Cr";
    }
}

TEST(CodedScan, EveryFFIsFollowedBy00) {
    for (unsigned seed = 0; seed < 8; ++seed) {
        // 61 x 47 has partial MCUs on both edges; the fourth argument changes between even and odd
        // seeds.
        const Bytes scan = scanOf(encode(noisePicture(61, 47, seed, seed % 2 == 0)));
        ASSERT_FALSE(scan.empty());
        int ffs = 0;
        for (size_t i = 0; i < scan.size(); ++i) {
            if (scan[i] == 0xFF) {
                ++ffs;
                ASSERT_LT(i + 1, scan.size()) << "seed " << seed;
                EXPECT_EQ(scan[i + 1], 0x00) << "seed " << seed << " at " << i;
                // Skips the stuffed 00 so it is not examined again as a byte of its own.
                ++i;
            }
        }
        // Ensures the noise produced at least one FF, so the check was not vacuous.
        EXPECT_GT(ffs, 0) << "seed " << seed;
    }
}

// With the guard page, reading past the last row's pixels crashes the test. The widths cover a
// single pixel, one block, one MCU plus one pixel, and a large width.
TEST(CodedScan, ReadsNoByteBeyondARowsPixels) {
    for (uint32_t width : {1u, 8u, 17u, 1001u}) {
        GuardedPicture guarded(width, 19);
        RecordingSink sink = RecordingSink::discarding();
        EXPECT_FALSE(encodeJPEG(sink, guarded.picture)) << width;
    }
}

// ---- Size limit ------------------------------------------------------------------------------

TEST(SizeLimit, RefusesBeforeWritingAnything) {
    const std::pair<uint32_t, uint32_t> sizes[] = {
        {65536, 1}, {1, 65536}, {65536, 65536}, {100000, 16}};
    for (const auto& [width, height] : sizes) {
        // Pixels are left empty, so any read of a pixel would crash. The limit must be checked
        // first.
        DecodedImage picture;  // no pixels: none may be read
        picture.width = width;
        picture.height = height;
        picture.stride = 4 * size_t{width};
        RecordingSink sink;
        const Status status = encodeJPEG(sink, picture);
        ASSERT_TRUE(status) << width << " x " << height;
        EXPECT_EQ(status->text, "jpeg: image is too large to encode");
        // Refusing must not write even the header.
        EXPECT_TRUE(sink.writes.empty());
    }
}

// ---- Buffered output -------------------------------------------------------------------------

// The grey file is 595 bytes.
TEST(BufferedOutput, ASmallFileGoesOutInOneWriteAfterEOI) {
    // 589 header bytes + 4 scan bytes + 2 EOI = 595, well under one 4096-byte piece.
    RecordingSink sink;
    EXPECT_FALSE(encodeJPEG(sink, uniformPicture(16, 16, grey)));
    EXPECT_EQ(sink.writes, std::vector<size_t>{595});
}

TEST(BufferedOutput, AFileOfTwiceTheBufferGoesOutInTwoFullWrites) {
    // 1900 MCUs: 68 bits for the first two (Y differences +1 and -1), 32 for each other.
    const DecodedImage picture = makePicture(1900 * 16, 16, [](uint32_t x, uint32_t) {
        return x < 16 ? Rgba{129, 129, 129, 255} : grey;
    });
    RecordingSink sink;
    EXPECT_FALSE(encodeJPEG(sink, picture));
    EXPECT_EQ(sink.writes, (std::vector<size_t>{4096, 4096}));
    ASSERT_EQ(sink.bytes.size(), 8192u);
    EXPECT_EQ(sink.bytes[8190], 0xFF);
    EXPECT_EQ(sink.bytes[8191], 0xD9);
}

TEST(BufferedOutput, WritesFull4096BytePiecesThenTheRest) {
    RecordingSink sink;
    EXPECT_FALSE(encodeJPEG(sink, noisePicture(200, 150, 5)));
    // Noise at 200 x 150 takes more than two pieces. Every write but the last must be full, and
    // the last holds 1 to 4096 bytes.
    ASSERT_GE(sink.writes.size(), 3u);
    size_t total = 0;
    for (size_t i = 0; i < sink.writes.size(); ++i) {
        total += sink.writes[i];
        if (i + 1 < sink.writes.size()) {
            EXPECT_EQ(sink.writes[i], 4096u);
        }
    }
    EXPECT_GE(sink.writes.back(), 1u);
    EXPECT_LE(sink.writes.back(), 4096u);
    EXPECT_EQ(total, sink.bytes.size());
    // Splitting into writes must not change any byte compared with the file encode collects.
    EXPECT_EQ(sink.bytes, encode(noisePicture(200, 150, 5)));
}

struct FailureCase {
    size_t capacity;        // bytes the file takes before it fails
    size_t writesAskedFor;  // including the failed one
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << "capacity" << c.capacity; }

class FailedWrite : public testing::TestWithParam<FailureCase> {};

// The first failed write is the result. Nothing after it reaches the sink, and the bytes kept are
// exactly the first capacity bytes of the whole file.
TEST_P(FailedWrite, IsTheResultAndNothingIsWrittenAfterIt) {
    const FailureCase& c = GetParam();
    const DecodedImage picture = noisePicture(100, 90, 5);
    const Bytes whole = encode(picture);
    RecordingSink sink(c.capacity);
    const Status status = encodeJPEG(sink, picture);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "write out.jpeg: No space left on device");
    EXPECT_EQ(sink.writes.size(), c.writesAskedFor);
    EXPECT_EQ(sink.bytes, Bytes(whole.begin(), whole.begin() + c.capacity));
}

// Capacities 0, 1000 and 4095 fail on the first 4096-byte write. 4096 + 904 takes one full write
// and fails on the second.
INSTANTIATE_TEST_SUITE_P(Capacities, FailedWrite,
                         testing::Values(FailureCase{0, 1}, FailureCase{1000, 1},
                                         FailureCase{4095, 1}, FailureCase{4096 + 904, 2}),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return testing::PrintToString(info.param);
                         });

// The last row's memory cannot be read, so an encoding that still runs over the whole picture
// after its first write failed dies there.
TEST(FailedWriteDeathTest, EncodingStillRunsToTheEnd) {
    // The threadsafe style re-runs the test binary for the statement instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Row 63 is the last row. The sink's 1000 bytes fail the first write long before encoding
    // reaches that row.
    GuardedPicture guarded(256, 64, 63);
    EXPECT_DEATH(
        {
            RecordingSink sink(1000);
            encodeJPEG(sink, guarded.picture);
        },
        "");
}

// ---- Round trip of a real photo --------------------------------------------------------------

double psnrAgainstPremultiplied(const DecodedImage& source, const LibjpegPicture& decoded) {
    double squares = 0;
    for (uint32_t y = 0; y < source.height; ++y) {
        const uint8_t* in = source.row(y);
        const uint8_t* out = decoded.rgb.data() + size_t{y} * source.width * 3;
        for (uint32_t x = 0; x < source.width; ++x) {
            // Alpha of the source pixel, used to premultiply its colour before comparing.
            const uint32_t a = in[4 * x + 3];
            for (int c = 0; c < 3; ++c) {
                // c * a * 257 / 65280 maps a = 255 onto c itself (255 stays 255, since 16711425 /
                // 65280 truncates to 255) and a = 128 onto about half of c.
                const double difference = double(in[4 * x + c] * a * 257 / 65280) - out[3 * x + c];
                squares += difference * difference;
            }
        }
    }
    const double meanSquare = squares / (3.0 * source.width * source.height);
    // For example, a mean square of 65.025 gives 10 * log10(65025 / 65.025) = 30 dB.
    return 10 * std::log10(255.0 * 255.0 / meanSquare);
}

TEST(RoundTrip, PhonePhotoComesBackFromLibjpegAt30dBOrMore) {
    Result<platform::File> file =
        platform::File::openForReading(HEIC2JPEG_PICTURES "/phones/IMG_1034.heic");
    ASSERT_TRUE(file.ok()) << file.error().text;
    Result<DecodedImage> source = decodeHEIC(file.value());
    ASSERT_TRUE(source.ok()) << source.error().text;
    // Decodes the photo with the program's own HEIC decoder, writes it as JPEG and reads it back
    // with libjpeg, which checks both the size and the pixels.
    const Bytes jpeg = encode(source.value());
    const LibjpegPicture decoded = decodeWithLibjpeg(jpeg);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.warnings, 0);
    ASSERT_EQ(decoded.width, source.value().width);
    ASSERT_EQ(decoded.height, source.value().height);
    EXPECT_GE(psnrAgainstPremultiplied(source.value(), decoded), 30.0);
}

}  // namespace
