// Decoding a HEIC file's primary image with libheif. libheif 1.15 decodes without heif_init
// (tried), so none is called.
#include "heic_decoder.h"

#include "heif_owners.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

const char* const kDecodeFailed = "heic: decode failed";

// Reads the file to its end. The buffer doubles as it fills, so a large photo takes few reads.
Status readAll(platform::File& file, std::vector<uint8_t>& data) {
    size_t used = 0;
    try {
        data.resize(size_t{1} << 20);
        for (;;) {
            if (used == data.size()) data.resize(data.size() * 2);
            Result<size_t> got = file.read(data.data() + used, data.size() - used);
            if (!got.ok()) return Error{"read: " + got.error().text};
            if (got.value() == 0) break;
            used += got.value();
        }
    } catch (const std::bad_alloc&) {
        return Error{kDecodeFailed};
    }
    data.resize(used);
    return std::nullopt;
}

// The run-time library's version, not the headers': the cap exists from 1.14 on.
bool canCapThreads() {
    return heif_get_version_number_major() == 1 && heif_get_version_number_minor() >= 14;
}

}  // namespace

Result<DecodedImage> decodeHEIC(platform::File& file) {
    std::vector<uint8_t> data;  // outlives the context, which parses it in place
    if (Status read = readAll(file, data)) return *read;
    if (data.empty()) return Error{kDecodeFailed};

    // The check takes a signed 32-bit length; the start of the file is all it looks at.
    const int checkLength = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
    if (heif_check_filetype(data.data(), checkLength) != heif_filetype_yes_supported) {
        return Error{kDecodeFailed};
    }

    // Declared in the order context, handle, image, options, they are released in the reverse
    // order: options, image, handle, context.
    heif_owners::Context context(heif_context_alloc());
    heif_owners::Handle handle;
    heif_owners::Image image;
    heif_owners::DecodingOptions options;

    if (!context) return Error{kDecodeFailed};
    if (heif_context_read_from_memory_without_copy(context.get(), data.data(), data.size(), nullptr)
            .code != heif_error_Ok) {
        return Error{kDecodeFailed};
    }
    if (canCapThreads()) {
        heif_context_set_max_decoding_threads(context.get(),
                                              static_cast<int>(platform::processorCount()));
    }

    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) {
        return Error{kDecodeFailed};
    }
    handle.reset(rawHandle);
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());

    options.reset(heif_decoding_options_alloc());
    if (!options) return Error{kDecodeFailed};
    options->convert_hdr_to_8bit = 1;

    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                          heif_chroma_interleaved_RGBA, options.get())
            .code != heif_error_Ok) {
        return Error{kDecodeFailed};
    }
    image.reset(rawImage);

    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane) return Error{kDecodeFailed};
    // The copy takes height rows of stride bytes: the plane must hold at least that much.
    if (width <= 0 || height <= 0 || stride / 4 < width ||
        heif_image_get_width(image.get(), heif_channel_interleaved) < width ||
        heif_image_get_height(image.get(), heif_channel_interleaved) < height) {
        return Error{kDecodeFailed};
    }

    DecodedImage decoded;
    decoded.width = static_cast<uint32_t>(width);
    decoded.height = static_cast<uint32_t>(height);
    decoded.stride = static_cast<size_t>(stride);
    const size_t bytes = decoded.stride * decoded.height;
    decoded.pixels.reset(new (std::nothrow) uint8_t[bytes]);
    if (!decoded.pixels) return Error{kDecodeFailed};
    std::memcpy(decoded.pixels.get(), plane, bytes);
    return decoded;
}
