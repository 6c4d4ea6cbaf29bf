#include "heic_decoder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "heic_fixtures.h"
#include "heif_owners.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using fixtures::HeicSpec;
using fixtures::Pattern;
using fixtures::Picture;

const std::string kCorpus = HEIC2JPEG_PICTURES;

using program_run::ScratchFolder;

std::string pathIn(const ScratchFolder& dir, const std::string& name) { return (dir / name).string(); }

Result<DecodedImage> decodePath(const std::string& path) {
    Result<platform::File> file = platform::File::openForReading(path);
    if (!file.ok()) return file.error();
    return decodeHEIC(file.value());
}

// A copy of a file of tests/pictures, with major brand "mif1" relabelled "heic" so that libheif
// takes it on.
std::string relabelled(const ScratchFolder& dir, const std::string& relative) {
    const std::string copy = pathIn(dir, fs::path(relative).filename().string());
    program_run::writeFile(copy, program_run::corpusFile(relative));
    return copy;
}

// The stride that libheif itself gives the interleaved plane of the file's primary image.
int libheifStride(const std::string& path) {
    heif_owners::Context ctx(heif_context_alloc());
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    int stride = -1;
    if (heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok ||
        heif_context_get_primary_image_handle(ctx.get(), &handle).code != heif_error_Ok) {
        return stride;
    }
    heif_owners::Handle ownedHandle(handle);
    if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code ==
        heif_error_Ok) {
        heif_owners::Image ownedImage(image);
        heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    }
    return stride;
}

// The largest difference of any sample, and the mean difference, between decoded and expected.
struct Difference {
    int largest = 0;
    double mean = 0;
};
Difference compare(const DecodedImage& got, const Picture& want) {
    Difference d;
    long long sum = 0;
    for (uint32_t y = 0; y < want.height; ++y) {
        for (uint32_t x = 0; x < want.width; ++x) {
            for (int c = 0; c < 4; ++c) {
                const int e = std::abs(got.row(y)[4 * x + c] - want.at(x, y)[c]);
                d.largest = std::max(d.largest, e);
                sum += e;
            }
        }
    }
    d.mean = static_cast<double>(sum) / (4.0 * want.width * want.height);
    return d;
}

bool allOpaque(const DecodedImage& img) {
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) {
            if (img.row(y)[4 * x + 3] != 255) return false;
        }
    }
    return true;
}

// ---- Generated pictures ---------------------------------------------------------------------

struct GeneratedCase {
    const char* name;
    HeicSpec spec;
    int largest;  // the largest sample difference allowed: 0 for the exact ones
    double mean;
};

HeicSpec spec(uint32_t w, uint32_t h, void (*change)(HeicSpec&) = nullptr) {
    HeicSpec s;
    s.width = w;
    s.height = h;
    if (change) change(s);
    return s;
}

void PrintTo(const GeneratedCase& c, std::ostream* os) { *os << c.name; }

class Generated : public testing::TestWithParam<GeneratedCase> {};

// Every kind decodes to the picture that was written, transformations applied, and carries
// libheif's own stride over.
TEST_P(Generated, DecodesToTheWrittenPicture) {
    const GeneratedCase& c = GetParam();
    ScratchFolder dir;
    const std::string path = pathIn(dir, "a.heic");
    Result<Picture> written = fixtures::writeHEIC(path, c.spec);
    ASSERT_TRUE(written.ok()) << written.error().text;
    const Picture& want = written.value();

    Result<DecodedImage> got = decodePath(path);
    ASSERT_TRUE(got.ok()) << got.error().text;
    const DecodedImage& img = got.value();
    ASSERT_EQ(img.width, want.width);
    ASSERT_EQ(img.height, want.height);
    EXPECT_GE(img.stride, size_t{4} * img.width);
    EXPECT_EQ(img.stride, static_cast<size_t>(libheifStride(path)));

    const Difference d = compare(img, want);
    EXPECT_LE(d.largest, c.largest);
    EXPECT_LE(d.mean, c.mean);
    if (!c.spec.alpha) {
        EXPECT_TRUE(allOpaque(img));
    }
}

const auto noise = [](HeicSpec& s) { s.pattern = Pattern::noise; s.lossless = true; };
const auto lossless = [](HeicSpec& s) { s.lossless = true; };

INSTANTIATE_TEST_SUITE_P(
    Kinds, Generated,
    testing::Values(
        GeneratedCase{"LosslessNoise", spec(64, 48, noise), 0, 0},
        // Narrow and odd widths: libheif pads the rows (1 pixel wide gives a stride of 256).
        GeneratedCase{"OnePixel", spec(1, 1, noise), 0, 0},
        GeneratedCase{"PaddedRows", spec(129, 7, noise), 0, 0},
        GeneratedCase{"LosslessAlpha", spec(33, 20, [](HeicSpec& s) { s.pattern = Pattern::noise; s.lossless = true; s.alpha = true; }), 0, 0},
        GeneratedCase{"MirroredLeftRight", spec(40, 24, [](HeicSpec& s) { s.lossless = true; s.orientation = 2; }), 0, 0},
        GeneratedCase{"HalfTurn", spec(40, 24, [](HeicSpec& s) { s.lossless = true; s.orientation = 3; }), 0, 0},
        GeneratedCase{"MirroredTopBottom", spec(40, 24, [](HeicSpec& s) { s.lossless = true; s.orientation = 4; }), 0, 0},
        GeneratedCase{"Transposed", spec(40, 24, [](HeicSpec& s) { s.lossless = true; s.orientation = 5; }), 0, 0},
        GeneratedCase{"QuarterTurnClockwise", spec(40, 24, [](HeicSpec& s) { s.lossless = true; s.orientation = 6; }), 0, 0},
        GeneratedCase{"Transversed", spec(40, 24, [](HeicSpec& s) { s.lossless = true; s.orientation = 7; }), 0, 0},
        GeneratedCase{"QuarterTurnAnticlockwise", spec(40, 24, [](HeicSpec& s) { s.lossless = true; s.orientation = 8; }), 0, 0},
        // An odd size, stored larger and cropped.
        GeneratedCase{"LosslessOddSize", spec(45, 27, noise), 0, 0},
        // The primary image among others of other sizes, and one with a thumbnail.
        GeneratedCase{"PrimaryAmongSeveral", spec(48, 32, [](HeicSpec& s) { s.pattern = Pattern::noise; s.lossless = true; s.otherImages = 2; }), 0, 0},
        GeneratedCase{"WithThumbnail", spec(96, 64, [](HeicSpec& s) { s.lossless = true; s.thumbnail = true; }), 0, 0},
        // Lossy 4:2:0: close to the picture, not equal.
        GeneratedCase{"Plain", spec(64, 48), 40, 3},
        GeneratedCase{"OddSizeCropped", spec(91, 55), 40, 3},
        GeneratedCase{"LossyAlpha", spec(64, 48, [](HeicSpec& s) { s.alpha = true; }), 40, 3},
        // 10-bit samples come out as the 8-bit values they stand for.
        GeneratedCase{"TenBit", spec(64, 48, [](HeicSpec& s) { s.tenBit = true; }), 40, 3},
        GeneratedCase{"TenBitQuarterTurn", spec(64, 48, [](HeicSpec& s) { s.tenBit = true; s.orientation = 6; }), 40, 3}),
    [](const testing::TestParamInfo<GeneratedCase>& info) { return std::string(info.param.name); });

// ---- The thread cap ---------------------------------------------------------------------------

// The cap is the processors that the affinity mask allows: a process started on one of them
// counts one. The count is taken as a process starts, so a child of this test (started anew by
// the threadsafe death-test style) reports it as its exit status.
TEST(ThreadCap, AProcessOnOneProcessorCountsOne) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EXIT(_exit(static_cast<int>(platform::processorCount())), testing::ExitedWithCode(1), "");
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// ---- Errors ---------------------------------------------------------------------------------

TEST(DecodeErrors, InputsThatAreNoDecodableHEIC) {
    ScratchFolder dir;
    const std::string heic = pathIn(dir, "good.heic");
    ASSERT_TRUE(fixtures::writeHEIC(heic, spec(64, 48)).ok());
    const std::string good = program_run::readFile(heic);
    auto withBrand = [&](const char* brand) { return std::string(good).replace(8, 4, brand); };
    // The picture's width in its ispe box raised beyond libheif's limit of 32768.
    std::string huge = good;
    const size_t ispe = huge.find("ispe");
    ASSERT_NE(ispe, std::string::npos);
    huge.replace(ispe + 8, 4, std::string("\0\0\x9C\x40", 4));
    const char jfif[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9";
    const char text[] = "just some text, no picture\n";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"a JPEG file", std::string(jfif, sizeof jfif - 1)},
        {"text", text},
        {"brand mif1 (libheif: maybe)", withBrand("mif1")},
        {"brand hevc (libheif: unsupported)", withBrand("hevc")},
        {"unknown brand", withBrand("abcd")},
        {"cut in half", good.substr(0, good.size() / 2)},
        {"ftyp only", good.substr(0, 36)},
        {"too wide", huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = pathIn(dir, "bad.heic");
        program_run::writeFile(path, c.bytes);
        Result<DecodedImage> got = decodePath(path);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text, "heic: decode failed");
    }
    // The same file with a brand that libheif takes does decode.
    program_run::writeFile(heic, withBrand("heix"));
    EXPECT_TRUE(decodePath(heic).ok());
}

TEST(DecodeErrors, ADirectoryFailsAtItsFirstRead) {
    ScratchFolder dir;
    const std::string name = pathIn(dir, "folder.heic");
    ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
    Result<DecodedImage> got = decodePath(name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "read: read " + name + ": Is a directory");
}

// The file is read to its end and left open: a second decode of the same file finds nothing.
TEST(DecodeErrors, ReadsTheFileToItsEnd) {
    ScratchFolder dir;
    const std::string path = pathIn(dir, "a.heic");
    ASSERT_TRUE(fixtures::writeHEIC(path, spec(16, 16)).ok());
    Result<platform::File> file = platform::File::openForReading(path);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(decodeHEIC(file.value()).ok());
    Result<DecodedImage> again = decodeHEIC(file.value());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text, "heic: decode failed");
}

// The size that the file had when it was opened is where reading starts, not where it ends: a
// file that has grown since is read to its new end, here well beyond twice its first size.
TEST(DecodeErrors, AFileThatGrowsAfterItIsOpenedIsReadToItsEnd) {
    ScratchFolder dir;
    const std::string whole = pathIn(dir, "whole.heic");
    ASSERT_TRUE(fixtures::writeHEIC(whole, spec(64, 48, noise)).ok());
    const std::string bytes = program_run::readFile(whole);
    const std::string growing = pathIn(dir, "growing.heic");
    program_run::writeFile(growing, bytes.substr(0, bytes.size() / 5));
    Result<platform::File> file = platform::File::openForReading(growing);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value().size(), bytes.size() / 5);
    program_run::writeFile(growing, bytes);

    Result<DecodedImage> got = decodeHEIC(file.value());
    Result<DecodedImage> want = decodePath(whole);
    ASSERT_TRUE(got.ok() && want.ok());
    ASSERT_EQ(got.value().stride * got.value().height, want.value().stride * want.value().height);
    EXPECT_EQ(std::memcmp(got.value().pixels.get(), want.value().pixels.get(),
                          want.value().stride * want.value().height),
              0);
}

// Beyond 1 GiB an input is no photo: refused at once, nothing of it read or held.
TEST(DecodeErrors, AnInputBeyondTheCeilingIsNotRead) {
    ScratchFolder dir;
    const std::string path = pathIn(dir, "huge.heic");
    ASSERT_TRUE(fixtures::writeHEIC(path, spec(16, 16)).ok());
    fs::resize_file(path, (uint64_t{1} << 30) + 1);  // sparse: takes no room on the disk
    Result<DecodedImage> got = decodePath(path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "heic: decode failed");
}

// Every file of the conformance set and libheif's example has the major brand mif1.
TEST(DecodeErrors, GeneralBrandMif1IsRefused) {
    std::vector<std::string> files = {kCorpus + "/libheif/example.heic"};
    for (const auto& entry : fs::directory_iterator(kCorpus + "/nokia")) {
        if (entry.path().extension() == ".heic") files.push_back(entry.path().string());
    }
    ASSERT_GE(files.size(), 16u);
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        Result<DecodedImage> got = decodePath(f);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text, "heic: decode failed");
    }
}

// ---- Real files -----------------------------------------------------------------------------

struct CorpusCase {
    const char* file;  // under the corpus folder
    bool relabel;      // brand mif1 changed to heic in a copy
    uint32_t width, height;  // 0 where decoding must fail
};

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.file; }

class Corpus : public testing::TestWithParam<CorpusCase> {};

TEST_P(Corpus, DecodesToTheShownSize) {
    const CorpusCase& c = GetParam();
    ScratchFolder dir;
    const std::string path = c.relabel ? relabelled(dir, c.file) : kCorpus + "/" + c.file;
    Result<DecodedImage> got = decodePath(path);
    if (c.width == 0) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text, "heic: decode failed");
        return;
    }
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value().width, c.width);
    EXPECT_EQ(got.value().height, c.height);
    EXPECT_GE(got.value().stride, size_t{4} * c.width);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Corpus,
    testing::Values(CorpusCase{"nokia/C003.heic", true, 1280, 720},   // primary among two
                    CorpusCase{"nokia/C007.heic", true, 2560, 1440},  // grid
                    CorpusCase{"nokia/C013.heic", true, 300, 300},    // clap
                    CorpusCase{"nokia/C022.heic", true, 1440, 960},   // grid cropped
                    CorpusCase{"nokia/C042.heic", true, 1280, 720},   // mirrored
                    CorpusCase{"nokia/MIAF001.heic", true, 1280, 720},  // with thumbnail
                    CorpusCase{"nokia/MIAF002.heic", true, 2048, 2048},  // 10-bit
                    CorpusCase{"nokia/MIAF007.heic", true, 360, 640},  // clap, irot, imir
                    // Derived iden items, which libheif 1.15 cannot read.
                    CorpusCase{"nokia/C008.heic", true, 0, 0},
                    CorpusCase{"nokia/C014.heic", true, 0, 0},
                    CorpusCase{"nokia/C039.heic", true, 0, 0},
                    CorpusCase{"phones/IMG_1034.heic", false, 4032, 3024},
                    CorpusCase{"phones/IMG_2927.HEIC", false, 3024, 4032},  // grid of tiles
                    CorpusCase{"phones/Issue_487.heic", false, 3024, 4032}),  // irot 270
    [](const testing::TestParamInfo<CorpusCase>& info) {
        std::string name = fs::path(info.param.file).stem().string();
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// C006's alpha plane comes through as libheif delivers it, not flattened to opaque.
TEST(CorpusAlpha, AlphaIsCarriedOver) {
    ScratchFolder dir;
    Result<DecodedImage> got = decodePath(relabelled(dir, "nokia/C006.heic"));
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value().width, 1280u);
    EXPECT_EQ(got.value().height, 720u);
    EXPECT_FALSE(allOpaque(got.value()));
}

// C042 holds C002's picture with an imir of axis 0, "vertically mirrored" in its description:
// libheif 1.15 swaps top and bottom for it. Later libheif versions read that axis the other way,
// so this pins down the libheif in use.
TEST(CorpusMirror, MirrorIsAppliedAsLibheifReadsIt) {
    ScratchFolder dir;
    Result<DecodedImage> plain = decodePath(relabelled(dir, "nokia/C002.heic"));
    Result<DecodedImage> mirrored = decodePath(relabelled(dir, "nokia/C042.heic"));
    ASSERT_TRUE(plain.ok() && mirrored.ok());
    const DecodedImage& a = plain.value();
    const DecodedImage& b = mirrored.value();
    ASSERT_EQ(b.width, a.width);
    ASSERT_EQ(b.height, a.height);
    size_t differing = 0;
    for (uint32_t y = 0; y < a.height; ++y) {
        differing += std::memcmp(a.row(y), b.row(a.height - 1 - y), size_t{4} * a.width) != 0;
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
