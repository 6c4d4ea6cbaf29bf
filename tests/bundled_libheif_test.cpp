// The files that broke the libheif and libde265 which heic2jpeg.exe carries, each mended by a
// patch of ours (patches/), through the real program: each one is converted or refused cleanly
// and the run goes on. Run against the .exe under Wine (scripts/test-windows.sh) and against
// heic2jpeg built with the same libraries instrumented (scripts/fuzz.sh); not against the Linux
// program, which links the system's libheif and gets its fixes from the system.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "program_run.h"

namespace fs = std::filesystem;
using namespace program_run;

namespace {

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The JPEG's rows, one at a time, as RGB; false where libjpeg cannot read it.
bool eachRow(const std::string& jpeg, unsigned& width, unsigned& height,
             const std::function<void(const unsigned char* rgb)>& row) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = [](j_common_ptr cinfo) {
        std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
    };
    std::vector<unsigned char> line;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    width = info.output_width;
    height = info.output_height;
    line.resize(size_t{width} * 3);
    for (unsigned y = 0; y < height; ++y) {
        JSAMPROW rows[] = {line.data()};
        jpeg_read_scanlines(&info, rows, 1);
        row(line.data());
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// The overlay's canvas is 32767x1440, its one 1440x1440 tile at (-1, 0): columns 0 to 1438
// show the tile, the rest the canvas's fill, whatever lay beyond the tile's plane.
void overlayClipped(const std::string& jpeg) {
    unsigned width = 0, height = 0;
    const unsigned firstFill = 1439 + 16;  // past the blocks that the tile's edge shares
    int fill[3] = {-1, -1, -1};
    unsigned unlike = 0;
    ASSERT_TRUE(eachRow(jpeg, width, height, [&](const unsigned char* rgb) {
        if (fill[0] < 0) fill[0] = rgb[3 * firstFill], fill[1] = rgb[3 * firstFill + 1], fill[2] = rgb[3 * firstFill + 2];
        for (unsigned x = firstFill; x < 32767; ++x) {
            for (int c = 0; c < 3; ++c) unlike += std::abs(rgb[3 * x + c] - fill[c]) > 2;
        }
    }));
    EXPECT_EQ(width, 32767u);
    EXPECT_EQ(height, 1440u);
    EXPECT_EQ(unlike, 0u) << "samples beyond the tile that are not the canvas's fill";
}

// The overlay's canvas is 96x80, its one 64x64 tile of 10-bit samples at (3, 5): a smooth
// gradient, whose neighbouring samples differ by a few steps. Bytes of 16-bit samples taken for
// 8-bit ones would alternate between high and low.
void deepTileReduced(const std::string& jpeg) {
    unsigned width = 0, height = 0, y = 0;
    long steps = 0, count = 0;
    ASSERT_TRUE(eachRow(jpeg, width, height, [&](const unsigned char* rgb) {
        if (y >= 10 && y < 64) {
            for (unsigned x = 8; x < 60; ++x) {
                for (int c = 0; c < 3; ++c, ++count) steps += std::abs(rgb[3 * (x + 1) + c] - rgb[3 * x + c]);
            }
        }
        ++y;
    }));
    EXPECT_EQ(width, 96u);
    EXPECT_EQ(height, 80u);
    EXPECT_LT(steps, 16 * count) << "a mean step of " << steps / std::max(count, 1L) << " between neighbours";
}

struct Outcome {
    std::string error;  // empty where the file is converted
    std::function<void(const std::string& jpeg)> check;
};

// What each file of tests/pictures/crafted comes to.
const std::map<std::string, Outcome>& outcomes() {
    static const std::map<std::string, Outcome> table = {
        {"overlay-offset.heic", {"", overlayClipped}},
        {"overlay-10bit.heic", {"", deepTileReduced}},
        {"grid-cycle.heic", {"heic: decode failed", nullptr}},
        {"alpha-cycle.heic", {"heic: decode failed", nullptr}},
        {"coefficient-level-too-long.heic", {"heic: decode failed", nullptr}},
        {"empty-nal-unit.heic", {"heic: decode failed", nullptr}},
        {"empty-extent.heic", {"heic: decode failed", nullptr}},
        {"field-of-no-bits.heic", {"heic: decode failed", nullptr}},
    };
    return table;
}

}  // namespace

TEST(BundledLibheif, EveryRegressionFileIsConvertedOrRefusedAndTheRunGoesOn) {
    ScratchFolder dir;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(HEIC2JPEG_PICTURES) / "crafted")) {
        if (entry.path().extension() != ".heic") continue;
        names.push_back(entry.path().filename().string());
        ASSERT_TRUE(outcomes().count(names.back())) << names.back() << " has no outcome in this test";
        writeFile(dir / names.back(), readFile(entry.path()));
    }
    std::sort(names.begin(), names.end());
    // A sound picture after them: none of them may stop the run.
    const std::string sound = "zz-sound.heic";
    writeFile(dir / sound, corpusFile("nokia/C025.heic"));
    names.push_back(sound);

    std::string expected = head(dir.path(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string jpeg = names[i].substr(0, names[i].size() - 5) + ".jpeg";
        const std::string error = names[i] == sound ? "" : outcomes().at(names[i]).error;
        expected += std::to_string(i + 1) + " \t " + names[i] +
                    (error.empty() ? "  ->  " + jpeg : "  -- couldn't convert [" + error + "]") + "\n";
    }
    expected += "Done\n";

    const ProgramRun run = runProgram(dir.path());
    EXPECT_TRUE(transcriptMatches(run.out, expected)) << run.out << "\nstandard error:\n" << tail(run.err);
    EXPECT_EQ(run.status, 0) << "standard error:\n" << tail(run.err);

    EXPECT_EQ(readFile(dir / "zz-sound.jpeg"), expectedJPEG(dir / sound));
    for (const auto& [name, outcome] : outcomes()) {
        if (!outcome.check) continue;
        SCOPED_TRACE(name);
        outcome.check(readFile(dir / (name.substr(0, name.size() - 5) + ".jpeg")));
    }
}
