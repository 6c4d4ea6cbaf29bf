// The writer's fast forms against its plain operations: the SSE2 and AVX2 kernels (colour
// conversion, premultiplication, chroma averaging, DCT, quantisation) MCU by MCU over random and
// extreme pixels, and whole files coded with the kernels against files coded by the plain
// operations alone, byte for byte and write for write.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "heic_decoder.h"
#include "jpeg_writer.h"
#include "jpeg_writer_detail.h"
#include "platform.h"
#include "picture_builder.h"
#include "recording_sink.h"

namespace {

using jpeg_writer_detail::MCUKernels;
using jpeg_writer_detail::QuantisedMCU;

struct KernelCase {
    const char* name;
    const MCUKernels* kernels;
};

void PrintTo(const KernelCase& kernels, std::ostream* out) { *out << kernels.name; }

std::vector<KernelCase> kernelCases() {
    std::vector<KernelCase> cases = {{"SSE2", &jpeg_writer_detail::sse2Kernels}};
    if (__builtin_cpu_supports("avx2")) {
        cases.push_back({"AVX2", &jpeg_writer_detail::avx2Kernels});
    }
    return cases;
}

// Pixel makers, each for (x, y) and a random source.
using PixelMaker = void (*)(uint8_t* rgba, uint32_t x, uint32_t y, std::mt19937& random);

struct PatternCase {
    const char* name;
    PixelMaker make;
};

const PatternCase patterns[] = {
    {"noise", [](uint8_t* p, uint32_t, uint32_t, std::mt19937& r) {
         const uint32_t v = r();
         std::memcpy(p, &v, 3);
         p[3] = 255;
     }},
    {"noiseWithAlpha", [](uint8_t* p, uint32_t, uint32_t, std::mt19937& r) {
         const uint32_t v = r();
         std::memcpy(p, &v, 4);
     }},
    {"alphaExtremes", [](uint8_t* p, uint32_t, uint32_t, std::mt19937& r) {
         const uint32_t v = r();
         std::memcpy(p, &v, 3);
         const uint8_t alphas[] = {0, 1, 127, 128, 254, 255, 255, 255};
         p[3] = alphas[r() % 8];
     }},
    // The largest coefficients: every pixel black or white, in checkerboards and stripes.
    {"checkerboard", [](uint8_t* p, uint32_t x, uint32_t y, std::mt19937&) {
         std::memset(p, (x + y) % 2 ? 255 : 0, 4);
         p[3] = 255;
     }},
    {"blackOrWhite", [](uint8_t* p, uint32_t, uint32_t, std::mt19937& r) {
         std::memset(p, r() % 2 ? 255 : 0, 4);
         p[3] = 255;
     }},
    {"stripes", [](uint8_t* p, uint32_t x, uint32_t y, std::mt19937&) {
         std::memset(p, (x / 3 + y / 5) % 2 ? 255 : 0, 4);
         p[3] = 255;
     }},
    // Pure red and pure blue, whose Cr and Cb are limited, among black and white.
    {"primaries", [](uint8_t* p, uint32_t, uint32_t, std::mt19937& r) {
         const uint8_t colours[][4] = {{255, 0, 0, 255}, {0, 0, 255, 255}, {0, 255, 0, 255},
                                       {0, 0, 0, 255},   {255, 255, 255, 255}};
         std::memcpy(p, colours[r() % 5], 4);
     }},
    {"smooth", [](uint8_t* p, uint32_t x, uint32_t y, std::mt19937&) {
         p[0] = static_cast<uint8_t>(x * 7 + y);
         p[1] = static_cast<uint8_t>(x * 3 + 2 * y);
         p[2] = static_cast<uint8_t>(200 - x - y);
         p[3] = 255;
     }},
};

DecodedImage patternPicture(const PatternCase& pattern, uint32_t width, uint32_t height,
                            uint32_t seed) {
    std::mt19937 random(seed);
    return makePicture(
        width, height,
        [&](uint32_t x, uint32_t y) {
            uint8_t p[4];
            pattern.make(p, x, y, random);
            return Rgba{p[0], p[1], p[2], p[3]};
        },
        4 * (seed % 3));
}

void expectSameMCUs(const MCUKernels& kernels, const DecodedImage& picture,
                    const std::string& what) {
    uint8_t quantTables[2][64];
    jpeg_writer_detail::QuantReciprocals divisors;
    jpeg_writer_detail::scaleQuantTables(quantTables, divisors);
    for (uint32_t top = 0; top < picture.height; top += 16) {
        for (uint32_t left = 0; left < picture.width; left += 16) {
            QuantisedMCU plain, fast;
            jpeg_writer_detail::quantiseMCU(picture, left, top, divisors, plain);
            jpeg_writer_detail::quantiseMCUWith(kernels, picture, left, top, divisors, fast);
            for (int b = 0; b < 6; ++b) {
                uint64_t nonzero = 0;
                for (int i = 0; i < 64; ++i) {
                    nonzero |= uint64_t{plain.coefficients[b][i] != 0} << i;
                }
                const std::string where = what + ", MCU at " + std::to_string(left) + "," +
                                          std::to_string(top) + ", block " + std::to_string(b);
                ASSERT_EQ(0, std::memcmp(plain.coefficients[b], fast.coefficients[b],
                                         sizeof plain.coefficients[b]))
                    << where;
                ASSERT_EQ(nonzero, plain.nonzero[b]) << where;
                ASSERT_EQ(nonzero, fast.nonzero[b]) << where;
            }
        }
    }
}

// ---- The kernels, MCU by MCU -------------------------------------------------------------------

class Kernels : public testing::TestWithParam<KernelCase> {};

TEST_P(Kernels, GiveThePlainCoefficientsForEveryPattern) {
    for (const PatternCase& pattern : patterns) {
        for (uint32_t seed = 1; seed <= 40; ++seed) {
            const DecodedImage picture = patternPicture(pattern, 48, 32, seed);
            expectSameMCUs(*GetParam().kernels, picture,
                           std::string(pattern.name) + " seed " + std::to_string(seed));
        }
    }
}

// MCUs that reach beyond the right or bottom edge repeat its last column and row.
TEST_P(Kernels, GiveThePlainCoefficientsAtTheEdges) {
    std::mt19937 sizes(3);
    for (int n = 0; n < 60; ++n) {
        const uint32_t width = 1 + sizes() % 40, height = 1 + sizes() % 40;
        const PatternCase& pattern = patterns[n % std::size(patterns)];
        const DecodedImage picture = patternPicture(pattern, width, height, n);
        expectSameMCUs(*GetParam().kernels, picture,
                       std::string(pattern.name) + " " + std::to_string(width) + "x" +
                           std::to_string(height));
    }
}

// Every pixel of an MCU the same colour, over a spread of colours and alphas: the limits of
// Cb and Cr, alpha 0 and the rounding of the premultiplication.
TEST_P(Kernels, GiveThePlainCoefficientsForUniformColours) {
    std::mt19937 random(11);
    DecodedImage picture = uniformPicture(16, 16, {0xA5, 0xA5, 0xA5, 0xA5}, 0);
    for (int n = 0; n < 3000; ++n) {
        uint8_t rgba[4];
        const uint32_t v = random();
        std::memcpy(rgba, &v, 4);
        if (n < 256) {  // every value once in each channel, opaque
            rgba[0] = rgba[1] = rgba[2] = static_cast<uint8_t>(n);
            rgba[n % 3] = static_cast<uint8_t>(255 - n);
            rgba[3] = 255;
        }
        for (size_t i = 0; i < 16 * 16; ++i) {
            std::memcpy(picture.pixels.get() + 4 * i, rgba, 4);
        }
        expectSameMCUs(*GetParam().kernels, picture, "colour " + std::to_string(v));
    }
}

INSTANTIATE_TEST_SUITE_P(InstructionSets, Kernels, testing::ValuesIn(kernelCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Whole files -------------------------------------------------------------------------------

void expectSameFile(const DecodedImage& picture, const std::string& what,
                    size_t capacity = SIZE_MAX) {
    RecordingSink plain(capacity);
    const Status plainStatus = jpeg_writer_detail::encodeJPEGWith(plain, picture, nullptr);
    std::vector<KernelCase> cases = kernelCases();
    cases.push_back({"chosen", nullptr});
    for (const KernelCase& kernels : cases) {
        RecordingSink fast(capacity);
        const Status fastStatus =
            kernels.kernels ? jpeg_writer_detail::encodeJPEGWith(fast, picture, kernels.kernels)
                            : encodeJPEG(fast, picture);
        ASSERT_EQ(plainStatus.has_value(), fastStatus.has_value()) << what << " " << kernels.name;
        if (plainStatus) {
            EXPECT_EQ(plainStatus->text, fastStatus->text) << what << " " << kernels.name;
        }
        EXPECT_EQ(plain.writes, fast.writes) << what << " " << kernels.name;
        ASSERT_TRUE(plain.bytes == fast.bytes) << what << " " << kernels.name;
    }
}

// Random blocks of every kind: sparse and busy, big values, long runs of zeros, FF bytes.
TEST(FastFiles, AreThePlainFilesForEveryPattern) {
    std::mt19937 sizes(5);
    for (const PatternCase& pattern : patterns) {
        for (int n = 0; n < 6; ++n) {
            const uint32_t width = 1 + sizes() % 300, height = 1 + sizes() % 200;
            expectSameFile(patternPicture(pattern, width, height, n),
                           std::string(pattern.name) + " " + std::to_string(width) + "x" +
                               std::to_string(height));
        }
    }
}

// Files of many 4096-byte pieces, cut off by a full disk at places all over the scan.
TEST(FastFiles, AreThePlainFilesWhenAWriteFails) {
    const DecodedImage picture = patternPicture(patterns[0], 200, 120, 9);
    for (size_t capacity : {size_t{0}, size_t{100}, size_t{4096}, size_t{4097}, size_t{20000},
                            size_t{40959}, size_t{40960}}) {
        expectSameFile(picture, "capacity " + std::to_string(capacity), capacity);
    }
}

TEST(FastFiles, AreThePlainFileForAPhonePhoto) {
    Result<platform::File> file =
        platform::File::openForReading(HEIC2JPEG_PICTURES "/phones/IMG_1034.heic");
    ASSERT_TRUE(file.ok()) << file.error().text;
    Result<DecodedImage> photo = decodeHEIC(file.value());
    ASSERT_TRUE(photo.ok()) << photo.error().text;
    expectSameFile(photo.value(), "IMG_1034.heic");
}

}  // namespace
