// Writes HEIC test pictures.
//   make_heic sample DIR          a small folder of pictures of every kind
//   make_heic KIND PATH [W H]     one picture; KIND is one of the names below
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "heic_fixtures.h"

namespace {

using fixtures::HeicSpec;

// One row of the kind table: the name given on the command line, the spec written for it, and the
// description that usage prints.
struct Kind {
    const char* name;
    HeicSpec spec;
    const char* what;
};

// Every kind starts from a 160 by 120 spec and its lambda changes only what differs, so odd
// replaces the size with 45 by 27.
HeicSpec with(void (*change)(HeicSpec&)) {
    HeicSpec spec;
    spec.width = 160;
    spec.height = 120;
    change(spec);
    return spec;
}

// Built on the first call and kept for the program's life, so findKind can return pointers into
// it.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> list = {
        {"plain", with([](HeicSpec&) {}), "lossy RGB"},
        {"lossless", with([](HeicSpec& s) { s.lossless = true; }), "exact pixels, 4:4:4"},
        {"alpha", with([](HeicSpec& s) { s.alpha = true; }), "with an alpha plane"},
        {"10bit", with([](HeicSpec& s) { s.tenBit = true; }), "10 bits per sample"},
        {"rotated", with([](HeicSpec& s) { s.orientation = 6; }), "recorded quarter turn clockwise"},
        {"mirrored", with([](HeicSpec& s) { s.orientation = 2; }), "recorded left-right mirror"},
        {"odd", with([](HeicSpec& s) { s.width = 45; s.height = 27; }), "odd size, stored cropped"},
        {"several", with([](HeicSpec& s) { s.otherImages = 2; }), "three images, the middle one primary"},
        {"thumbnail", with([](HeicSpec& s) { s.thumbnail = true; }), "with a thumbnail"},
    };
    return list;
}

// The sample folder: nice to look at, one of each kind, small enough to write in a moment.
struct SampleFile {
    const char* name;
    const char* kind;
    uint32_t width, height;
};
// Each kind named here is in kinds(), which main relies on when it uses findKind's result
// unchecked; each file keeps its kind's flags but takes the size given here.
const SampleFile kSample[] = {
    {"ripples.heic", "plain", 320, 240},
    {"exact.heic", "lossless", 96, 64},
    {"fading.heic", "alpha", 240, 240},
    {"deep-colour.heic", "10bit", 256, 160},
    {"portrait.heic", "rotated", 240, 160},
    {"mirror.heic", "mirrored", 200, 150},
    {"odd-size.heic", "odd", 121, 67},
    {"burst.heic", "several", 160, 120},
    {"with-thumbnail.heic", "thumbnail", 300, 200},
};

// Exact-name linear search; null for an unknown name, which main turns into the usage text.
const Kind* findKind(const std::string& name) {
    for (const Kind& k : kinds()) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

bool write(const std::string& path, const HeicSpec& spec) {
    Result<fixtures::Picture> written = fixtures::writeHEIC(path, spec);
    if (!written.ok()) std::fprintf(stderr, "make_heic: %s: %s\n", path.c_str(), written.error().text.c_str());
    return written.ok();
}

// Accepts only a whole decimal number from 1 to 4096: "45" gives 45, while "", "0", "4097" and
// "12x" (end stops at x) return false and leave out unchanged.
bool parseSize(const char* text, uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v == 0 || v > 4096) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Lists each kind with its default size; 2 is the exit code for a bad command line.
int usage() {
    std::fprintf(stderr, "usage: make_heic sample DIR\n       make_heic KIND PATH [WIDTH HEIGHT]\nkinds:\n");
    for (const Kind& k : kinds()) std::fprintf(stderr, "  %-10s %s (%ux%u)\n", k.name, k.what, k.spec.width, k.spec.height);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    // With more than one argument, sample falls through to findKind("sample"), which finds nothing
    // and prints usage.
    if (command == "sample" && argc == 3) {
        bool ok = true;
        for (const SampleFile& f : kSample) {
            HeicSpec spec = findKind(f.kind)->spec;
            spec.width = f.width;
            spec.height = f.height;
            // write comes before && ok, so one failed file does not stop the rest from being
            // written; the exit code still reports it.
            ok = write(std::string(argv[2]) + "/" + f.name, spec) && ok;
        }
        return ok ? 0 : 1;
    }
    const Kind* kind = findKind(command);
    // Either no size or both width and height; four arguments are rejected.
    if (!kind || (argc != 3 && argc != 5)) return usage();
    HeicSpec spec = kind->spec;
    if (argc == 5 && (!parseSize(argv[3], spec.width) || !parseSize(argv[4], spec.height))) return usage();
    return write(argv[2], spec) ? 0 : 1;
}
