// Test pictures: HEIC files written with libheif's encoder, and the pixels they stand for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "types.h"

namespace fixtures {

// A picture as tight 8-bit RGBA rows, top-left pixel first.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // 4 * width * height bytes

    const uint8_t* at(uint32_t x, uint32_t y) const { return rgba.data() + (size_t{y} * width + x) * 4; }
};

enum class Pattern {
    gradient,  // red grows to the right, green downwards, blue ripples: any turn or flip shows
    noise,     // random bytes: every sample counts
};

struct HeicSpec {
    uint32_t width = 64;
    uint32_t height = 48;
    Pattern pattern = Pattern::gradient;
    // Exact pixels: 4:4:4 with the identity matrix, coded losslessly. Otherwise RGB goes through
    // libheif's own conversion to 4:2:0 and is coded at `quality`.
    bool lossless = false;
    int quality = 85;
    bool alpha = false;        // an alpha plane that varies across the picture
    bool tenBit = false;       // 10 bits per sample (lossy only)
    int orientation = 1;       // EXIF orientation 1 to 8, recorded as irot/imir
    int otherImages = 0;       // more top-level images of other sizes; the described one is primary
    bool thumbnail = false;    // a thumbnail of the primary image
    uint32_t seed = 1;         // for Pattern::noise
};

// The picture of `spec` as it stands before its orientation is recorded.
Picture makePicture(const HeicSpec& spec);

// The picture as a viewer shows it, with an EXIF orientation (1 to 8) applied.
Picture orient(const Picture& stored, int orientation);

// Writes `spec` as a HEIC file (major brand "heic") and returns the picture that decoding its
// primary image with its transformations should give: exactly, where `spec.lossless`; with
// `spec.tenBit` the 8-bit values that the 10-bit samples stand for.
Result<Picture> writeHEIC(const std::string& path, const HeicSpec& spec);

}  // namespace fixtures
