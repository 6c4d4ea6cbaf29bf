// Pictures made pixel by pixel, for the JPEG writer's tests and benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>

#include "types.h"

struct Rgba {
    uint8_t r, g, b, a;
};

// `width` x `height` pixels of pixelOf(x, y), row by row from the top. Each row is `padding`
// bytes longer than its pixels, filled with A5: bytes the writer must never read.
template <typename PixelOf>
DecodedImage makePicture(uint32_t width, uint32_t height, PixelOf pixelOf, size_t padding = 12) {
    DecodedImage picture;
    picture.width = width;
    picture.height = height;
    picture.stride = 4 * size_t{width} + padding;
    picture.pixels = std::make_unique<uint8_t[]>(picture.stride * height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = picture.pixels.get() + y * picture.stride;
        for (uint32_t x = 0; x < width; ++x) {
            const Rgba p = pixelOf(x, y);
            row[4 * x] = p.r;
            row[4 * x + 1] = p.g;
            row[4 * x + 2] = p.b;
            row[4 * x + 3] = p.a;
        }
        std::fill(row + 4 * size_t{width}, row + picture.stride, 0xA5);
    }
    return picture;
}

inline DecodedImage uniformPicture(uint32_t width, uint32_t height, Rgba colour,
                                   size_t padding = 12) {
    return makePicture(width, height, [=](uint32_t, uint32_t) { return colour; }, padding);
}

// Random colours from `seed`, opaque or with random alpha.
inline DecodedImage noisePicture(uint32_t width, uint32_t height, unsigned seed,
                                 bool opaque = true, size_t padding = 12) {
    std::mt19937 random(seed);
    return makePicture(
        width, height,
        [&](uint32_t, uint32_t) {
            const uint32_t v = random();
            return Rgba{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                        opaque ? uint8_t(255) : uint8_t(v >> 24)};
        },
        padding);
}
