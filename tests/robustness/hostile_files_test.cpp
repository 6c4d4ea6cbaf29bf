// Hundreds of damaged copies of real HEIC files, converted in one run of the real program: no
// crash, every file reported on its own numbered line, "Done" and status 0.
//
// Each damaged file's name says how it was made from its source (cut at a length, bits flipped
// from a seed, a box's size changed), so a failure names its own reproducer.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"

namespace program_run {
namespace {

uint32_t get32(const std::string& b, size_t at) {
    return uint32_t{uint8_t(b[at])} << 24 | uint32_t{uint8_t(b[at + 1])} << 16 |
           uint32_t{uint8_t(b[at + 2])} << 8 | uint32_t{uint8_t(b[at + 3])};
}

void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

struct Box {
    size_t start;
    uint32_t size;  // as written in the header
    std::string type;
};

// The boxes of an ISOBMFF file, the children of the item boxes included, in file order.
void walkBoxes(const std::string& b, size_t from, size_t to, std::vector<Box>& out) {
    static const std::map<std::string, size_t> containers = {
        // type -> bytes between the box header and its first child
        {"meta", 4}, {"iprp", 0}, {"ipco", 0}, {"dinf", 0}, {"iinf", 6}, {"iref", 4}};
    size_t at = from;
    while (at + 8 <= to) {
        const uint32_t size = get32(b, at);
        const std::string type = b.substr(at + 4, 4);
        size_t end = size == 0 ? to : at + size;
        if (size == 1) {
            if (at + 16 > to) break;
            end = at + (uint64_t{get32(b, at + 8)} << 32 | get32(b, at + 12));
        } else if (size != 0 && size < 8) {
            break;
        }
        if (end > to) break;
        out.push_back({at, size, type});
        if (auto c = containers.find(type); c != containers.end()) {
            walkBoxes(b, at + 8 + c->second, end, out);
        }
        at = end;
    }
}

struct Damaged {
    std::string name;
    std::string bytes;
};

std::string hex(uint64_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// The damaged copies of one source; `thin` keeps a few of each kind, for a big phone photo.
void damage(const std::string& stem, const std::string& src, bool thin, std::vector<Damaged>& out) {
    std::vector<Box> boxes;
    walkBoxes(src, 0, src.size(), boxes);
    size_t payload = src.size();  // where the coded pictures begin
    for (const Box& box : boxes) {
        if (box.type == "mdat") payload = std::min(payload, box.start + 8);
    }

    // Cuts inside and at the ends of box headers, and spread over the whole file.
    std::set<size_t> cuts;
    const size_t spread = thin ? 3 : 16;
    for (size_t i = 1; i <= spread; ++i) cuts.insert(src.size() * i / (spread + 1));
    if (!thin) {
        for (const Box& box : boxes) {
            cuts.insert(box.start + 5);
            cuts.insert(box.start + 8);
        }
        cuts.insert(1);
        cuts.insert(src.size() - 1);
    }
    for (size_t cut : cuts) {
        if (cut < src.size()) out.push_back({stem + "-cut-" + std::to_string(cut), src.substr(0, cut)});
    }

    // Bit flips: half of them in the boxes that describe the images, half anywhere.
    const unsigned seeds = thin ? 2 : 16;
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        std::mt19937 rng(seed);
        std::string bytes = src;
        const size_t range = seed % 2 == 1 ? payload : bytes.size();
        const unsigned flips = 1 + rng() % 8;
        for (unsigned i = 0; i < flips; ++i) bytes[rng() % range] ^= static_cast<char>(1u << (rng() % 8));
        out.push_back({stem + "-flip-" + std::to_string(seed), bytes});
    }

    // Box sizes: zero (to the end of the file), shorter than a header, one less or more than
    // right, half, and far beyond the file.
    const uint32_t kinds = 6;
    for (size_t k = 0; k < boxes.size(); ++k) {
        const Box& box = boxes[k];
        if (box.size < 8) continue;
        if (thin && box.type != "meta" && box.type != "iloc" && box.type != "ipma") continue;
        const uint32_t sizes[kinds] = {0, 7, box.size - 1, box.size + 1, box.size / 2, 0xFFFFFFF0u};
        const uint32_t size = sizes[k % kinds];
        std::string bytes = src;
        put32(bytes, box.start, size);
        std::string type = box.type;
        for (char& c : type) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        out.push_back({stem + "-size-" + type + "@" + hex(box.start) + "=" + hex(size), bytes});
    }
}

TEST(HostileFiles, EveryDamagedFileIsReportedAndTheRunGoesOn) {
    struct Source {
        std::string stem;
        std::string bytes;
        bool thin;
    };
    const std::vector<Source> sources = {
        {"C025", corpusFile("nokia/C025.heic"), false},        // three images, 128x72
        {"MIAF002", corpusFile("nokia/MIAF002.heic"), false},  // 2048x2048, few bytes
        {"gen-plain", generatedHEIC("plain", 64, 48), false},
        {"gen-alpha", generatedHEIC("alpha", 48, 32), false},
        {"gen-rotated", generatedHEIC("rotated", 33, 17), false},  // irot, odd size
        {"IMG_1034", corpusFile("phones/IMG_1034.heic"), true},  // 4032x3024 in tiles
    };

    ScratchFolder dir;
    std::vector<Damaged> files;
    for (const Source& s : sources) {
        files.push_back({s.stem + "-original", s.bytes});
        damage(s.stem, s.bytes, s.thin, files);
    }
    std::set<std::string> names;
    for (const Damaged& f : files) {
        ASSERT_TRUE(names.insert(f.name + ".heic").second) << f.name;
        writeFile(dir / (f.name + ".heic"), f.bytes);
    }
    ASSERT_GE(names.size(), 300u);

    const ProgramRun run = runProgram(dir.path());
    ASSERT_FALSE(run.timedOut) << "the run took too long; last output:\n" << tail(run.out);
    EXPECT_EQ(run.status, 0) << "standard error:\n" << tail(run.err);

    // Line by line: the head, then one line per file in byte order, then "Done".
    const std::string expectedHead = head(dir.path(), names.size());
    ASSERT_TRUE(transcriptMatches(run.out.substr(0, std::min(run.out.size(), expectedHead.size())),
                                  expectedHead))
        << run.out.substr(0, 400);
    std::istringstream lines(run.out.substr(expectedHead.size()));
    size_t number = 0;
    std::string line;
    size_t converted = 0;
    for (const std::string& name : names) {
        ++number;
        if (!std::getline(lines, line) || lines.eof()) {
            FAIL() << "no complete line for file " << number << ", " << name
                   << " (the program stopped there?)\nlast output:\n" << tail(run.out, 600)
                   << "\nstandard error:\n" << tail(run.err);
        }
        const std::string prefix = std::to_string(number) + " \t " + name;
        ASSERT_EQ(line.substr(0, prefix.size()), prefix) << "line " << number;
        const std::string outcome = line.substr(prefix.size());
        const std::string jpeg = name.substr(0, name.size() - 5) + ".jpeg";
        if (outcome == "  ->  " + jpeg) {
            ++converted;
            const std::string bytes = readFile(dir / jpeg);
            EXPECT_TRUE(bytes.size() > 4 && bytes.compare(0, 2, "\xff\xd8") == 0 &&
                        bytes.compare(bytes.size() - 2, 2, "\xff\xd9") == 0)
                << jpeg << " is no whole JPEG file";
        } else {
            EXPECT_EQ(outcome, "  -- couldn't convert [heic: decode failed]") << name;
            EXPECT_FALSE(fs::exists(dir / jpeg)) << jpeg << " was written for a failed decode";
        }
        if (name.find("-original.") != std::string::npos) {
            EXPECT_EQ(outcome, "  ->  " + jpeg) << "an undamaged source must convert";
        }
    }
    std::cout << names.size() << " files, " << converted << " of them converted\n";
    ASSERT_TRUE(std::getline(lines, line)) << "no closing line";
    EXPECT_EQ(line, "Done");
    EXPECT_FALSE(std::getline(lines, line)) << "output after the closing line: " << line;
}

}  // namespace
}  // namespace program_run
