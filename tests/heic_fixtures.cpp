/*
 * Builds synthetic pictures, writes them as HEIC files with libheif's HEVC encoder, and returns
 * the pixels a decoder should produce for them. makePicture draws either seeded noise or a
 * gradient with a ripple. writeHEIC first encodes an optional extra image, then the primary
 * picture through encode, then the remaining extra images, marks the primary and writes the file.
 * encode chooses between a lossless path and a lossy path: the lossless one builds 4:4:4
 * identity-matrix planes in makeIdentityImage, the lossy one builds interleaved RGB in
 * makeRGBImage. orient turns the stored picture into what a viewer shows for the EXIF orientation
 * that the encoder options record.
 */
#include "heic_fixtures.h"

#include "heif_owners.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace fixtures {
namespace {

using heif_owners::Handle;
using heif_owners::Image;
using heif_owners::Nclx;

// Gives nullopt on success and otherwise an Error reading "libheif: <what>: <message>". Callers
// write `if (Status s = check(...)) return *s;`, so the first libheif call that fails ends the
// function with its error.
Status check(heif_error e, const char* what) {
    if (e.code == heif_error_Ok) return std::nullopt;
    return Error{std::string("libheif: ") + what + ": " + e.message};
}

// Identity matrix and full range: Y, Cb and Cr carry G, B and R unchanged.
Nclx identityNclx() {
    Nclx nclx(heif_nclx_color_profile_alloc());
    nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
    nclx->full_range_flag = 1;
    return nclx;
}

// Spreads index i of n evenly over 0..255, so the first index gives 0 and the last gives 255. For
// example, n = 64 and i = 32 gives 32 * 255 / 63 = 129. When n is 1 or less the result is 0, which
// avoids dividing by zero for a picture one pixel wide or high.
uint8_t scale(uint32_t i, uint32_t n) { return n <= 1 ? 0 : static_cast<uint8_t>(i * 255 / (n - 1)); }

// Planes Y = G, Cb = B, Cr = R (and alpha) of 8 bits, 4:4:4.
Result<Image> makeIdentityImage(const Picture& pic, bool alpha, const heif_color_profile_nclx* nclx) {
    const int w = static_cast<int>(pic.width), h = static_cast<int>(pic.height);
    heif_image* raw = nullptr;
    if (Status s = check(heif_image_create(w, h, heif_colorspace_YCbCr, heif_chroma_444, &raw), "image")) {
        return *s;
    }
    Image image(raw);
    const heif_channel channels[] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr, heif_channel_Alpha};
    // Source byte of the RGBA pixel for each channel above, in the same order. Y takes byte 1 (G),
    // Cb takes byte 2 (B), Cr takes byte 0 (R) and alpha takes byte 3, which is the GBR order of
    // the identity matrix.
    const int source[] = {1, 2, 0, 3};  // G, B, R, A
    // Three planes, or four when alpha is asked for. The alpha entry of both arrays is used only
    // then.
    for (int c = 0; c < (alpha ? 4 : 3); ++c) {
        if (Status s = check(heif_image_add_plane(image.get(), channels[c], w, h, 8), "plane")) return *s;
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(image.get(), channels[c], &stride);
        for (uint32_t y = 0; y < pic.height; ++y) {
            // Rows are addressed through libheif's stride, which can be wider than the picture.
            for (uint32_t x = 0; x < pic.width; ++x) plane[y * stride + x] = pic.at(x, y)[source[c]];
        }
    }
    // Attaches the profile that the caller passes. encode passes the same identity profile that it
    // also sets as the output profile, so the input image and the coded stream are described
    // alike.
    if (Status s = check(heif_image_set_nclx_color_profile(image.get(), nclx), "nclx")) return *s;
    return image;
}

// Interleaved RGB(A), 8 bits or 10 bits in 16-bit little-endian samples.
Result<Image> makeRGBImage(const Picture& pic, bool alpha, bool tenBit) {
    const int w = static_cast<int>(pic.width), h = static_cast<int>(pic.height);
    // The 10-bit forms hold each sample in two bytes, low byte first. The 8-bit forms hold one
    // byte per sample.
    const heif_chroma chroma = tenBit ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                      : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* raw = nullptr;
    if (Status s = check(heif_image_create(w, h, heif_colorspace_RGB, chroma, &raw), "image")) return *s;
    Image image(raw);
    if (Status s = check(heif_image_add_plane(image.get(), heif_channel_interleaved, w, h, tenBit ? 10 : 8),
                         "plane")) {
        return *s;
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    const int channels = alpha ? 4 : 3;
    for (uint32_t y = 0; y < pic.height; ++y) {
        // Each row starts at y * stride. Within a row, out moves 3 or 4 bytes per pixel at 8 bits,
        // and 6 or 8 bytes at 10 bits.
        uint8_t* out = plane + y * stride;
        for (uint32_t x = 0; x < pic.width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const uint8_t v = pic.at(x, y)[c];
                if (tenBit) {
                    // Stretches 0..255 onto 0..1023: 255 gives 1023, and 128 gives 130944 / 255 =
                    // 513 after truncation. The two writes below store it low byte first.
                    const uint16_t v10 = static_cast<uint16_t>(v * 1023 / 255);
                    *out++ = static_cast<uint8_t>(v10 & 0xFF);
                    *out++ = static_cast<uint8_t>(v10 >> 8);
                } else {
                    *out++ = v;
                }
            }
        }
    }
    return image;
}

// Encodes one picture into the context coded as `spec` asks; yields its handle.
Result<Handle> encode(heif_context* ctx, const Picture& pic, const HeicSpec& spec, int orientation,
                      bool thumbnail) {
    heif_encoder* rawEncoder = nullptr;
    if (Status s = check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &rawEncoder), "encoder")) {
        return *s;
    }
    heif_owners::Encoder encoder(rawEncoder);
    heif_owners::EncodingOptions options(heif_encoding_options_alloc());
    // Only the orientation is recorded in the options; the pixels stay as stored, and orient
    // computes what a viewer shows.
    options->image_orientation = static_cast<heif_orientation>(orientation);
    options->macOS_compatibility_workaround = 0;  // an odd size gets a clap crop, not a grid
    // Must live until heif_context_encode_image returns, because in the lossless branch the
    // options keep a raw pointer to it.
    Nclx nclx = identityNclx();

    // Starts as an error; each branch replaces it with the image it builds.
    Result<Image> image = Error{};
    if (spec.lossless) {
        if (Status s = check(heif_encoder_set_lossless(encoder.get(), 1), "lossless")) return *s;
        // With 4:4:4 chroma and the identity profile, each RGB byte goes into its own plane
        // unchanged. In the lossy branch, 4:2:0 is left to libheif's own conversion.
        if (Status s = check(heif_encoder_set_parameter(encoder.get(), "chroma", "444"), "chroma")) return *s;
        options->output_nclx_profile = nclx.get();
        image = makeIdentityImage(pic, spec.alpha, nclx.get());
    } else {
        if (Status s = check(heif_encoder_set_lossy_quality(encoder.get(), spec.quality), "quality")) return *s;
        image = makeRGBImage(pic, spec.alpha, spec.tenBit);
    }
    if (!image.ok()) return image.error();

    heif_image_handle* rawHandle = nullptr;
    if (Status s = check(heif_context_encode_image(ctx, image.value().get(), encoder.get(), options.get(), &rawHandle),
                         "encode")) {
        return *s;
    }
    Handle handle(rawHandle);
    if (thumbnail) {
        // Side of the thumbnail box: a quarter of the longer side, but at least 8. For example, 64
        // x 48 gives 16, and 20 x 10 gives max(8, 5) = 8.
        const int box = static_cast<int>(std::max<uint32_t>(8, std::max(pic.width, pic.height) / 4));
        heif_image_handle* thumb = nullptr;
        if (Status s = check(heif_context_encode_thumbnail(ctx, image.value().get(), handle.get(), encoder.get(),
                                                           options.get(), box, &thumb),
                             "thumbnail")) {
            return *s;
        }
        // Only the thumbnail's presence in the file matters, so its handle is released at once
        // when libheif returned one.
        if (thumb) heif_image_handle_release(thumb);
    }
    return handle;
}

}  // namespace

Picture makePicture(const HeicSpec& spec) {
    Picture pic;
    pic.width = spec.width;
    pic.height = spec.height;
    // Four bytes per pixel. size_t{4} keeps the product from being formed in 32 bits.
    pic.rgba.resize(size_t{4} * spec.width * spec.height);
    if (spec.pattern == Pattern::noise) {
        std::mt19937 random(spec.seed);
        // Takes the top byte of each 32-bit draw. A fixed seed gives the same noise on every run.
        for (uint8_t& b : pic.rgba) b = static_cast<uint8_t>(random() >> 24);
        if (!spec.alpha) {
            // Without alpha, every fourth byte (the alpha byte) is set to opaque.
            for (size_t i = 3; i < pic.rgba.size(); i += 4) pic.rgba[i] = 255;
        }
        return pic;
    }
    // Worked example for 64 x 48: the centre is (32, 24), radius = hypot(32, 24) = 40, and wave =
    // 48 / 5 = 9.6. The floors of 1 and 2 keep tiny pictures from dividing by zero or rippling on
    // every pixel.
    const double cx = spec.width / 2.0, cy = spec.height / 2.0;
    const double radius = std::max(1.0, std::hypot(cx, cy));
    const double wave = std::max(2.0, std::min(spec.width, spec.height) / 5.0);
    for (uint32_t y = 0; y < spec.height; ++y) {
        for (uint32_t x = 0; x < spec.width; ++x) {
            uint8_t* p = pic.rgba.data() + (size_t{y} * spec.width + x) * 4;
            // Distance from the pixel's centre to the picture's centre.
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            p[0] = scale(x, spec.width);
            p[1] = scale(y, spec.height);
            // Blue swings between 38 and 218 as a cosine of d, repeating every 2 * wave pixels.
            // Alpha on the line below falls from 255 at the centre to 40 at distance radius and
            // beyond.
            p[2] = static_cast<uint8_t>(128 + 90 * std::cos(d / wave * 3.14159265));
            // Opaque in the middle, fading towards the corners.
            p[3] = spec.alpha ? static_cast<uint8_t>(255 - 215 * std::min(1.0, d / radius)) : 255;
        }
    }
    return pic;
}

Picture orient(const Picture& stored, int orientation) {
    // Orientations 5 to 8 swap width and height; the byte count stays the same.
    const bool turned = orientation >= 5;
    Picture shown;
    shown.width = turned ? stored.height : stored.width;
    shown.height = turned ? stored.width : stored.height;
    shown.rgba.resize(stored.rgba.size());
    const uint32_t w = stored.width, h = stored.height;
    for (uint32_t y = 0; y < shown.height; ++y) {
        for (uint32_t x = 0; x < shown.width; ++x) {
            // For each shown pixel, finds the stored pixel it comes from. For orientation 6, shown
            // (0, 0) reads stored (0, h - 1), so the stored bottom-left corner appears top-left.
            // Orientation 1 and any value outside 2 to 8 copy the pixel unchanged.
            uint32_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;                      // mirrored left to right
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;      // half turn
                case 4: sy = h - 1 - y; break;                      // mirrored top to bottom
                case 5: sx = y; sy = x; break;                      // transposed
                case 6: sx = y; sy = h - 1 - x; break;              // quarter turn clockwise
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;      // transversed
                case 8: sx = w - 1 - y; sy = x; break;              // quarter turn anticlockwise
                default: break;
            }
            std::copy_n(stored.at(sx, sy), 4, shown.rgba.data() + (size_t{y} * shown.width + x) * 4);
        }
    }
    return shown;
}

Result<Picture> writeHEIC(const std::string& path, const HeicSpec& spec) {
    heif_owners::Context ctx(heif_context_alloc());
    const Picture stored = makePicture(spec);

    // Other images before and after the primary one, so that neither first nor last is it.
    auto other = [&](int i) -> Status {
        // Each extra image inherits the spec's coding choices but gets a different size and seed.
        // i = 0 adds 16 x 8 pixels and i = 1 adds 32 x 16. Each is coded with orientation 1 and no
        // thumbnail.
        HeicSpec decoy = spec;
        decoy.width = spec.width + 16 * (i + 1);
        decoy.height = spec.height + 8 * (i + 1);
        decoy.seed = spec.seed + 1000 + i;
        Result<Handle> h = encode(ctx.get(), makePicture(decoy), decoy, 1, false);
        // The handle is dropped at once; only the error, if any, is kept.
        return h.ok() ? Status{} : Status{h.error()};
    };
    // The first extra image goes before the primary and the rest go after it. For example,
    // otherImages = 3 writes one, then the primary, then two more.
    if (spec.otherImages > 0) {
        if (Status s = other(0)) return *s;
    }
    Result<Handle> primary = encode(ctx.get(), stored, spec, spec.orientation, spec.thumbnail);
    if (!primary.ok()) return primary.error();
    for (int i = 1; i < spec.otherImages; ++i) {
        if (Status s = other(i)) return *s;
    }
    // Marked explicitly, since the primary need not be the first image encoded.
    if (Status s = check(heif_context_set_primary_image(ctx.get(), primary.value().get()), "primary")) return *s;
    if (Status s = check(heif_context_write_to_file(ctx.get(), path.c_str()), "write")) return *s;
    // What the file should decode to: the stored picture with its orientation applied.
    return orient(stored, spec.orientation);
}

}  // namespace fixtures
