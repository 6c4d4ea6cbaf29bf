// Decoding a HEIC file's primary image with libheif. libheif 1.15 decodes without heif_init
// (tried), so none is called.
#include "heic_decoder.h"

#include "heif_owners.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

const char* const kDecodeFailed = "heic: decode failed";

// Far above any real HEIC file (a 12 MP phone photo takes a few MB, a 100 MP one some tens):
// an input that goes on beyond it is no photo but an endless device or a file that keeps
// growing, and nothing more of it is read or held.
constexpr size_t kMaxInputBytes = size_t{1} << 30;

// Where the system gives no size (an empty file, a file of /proc): the first read's room.
constexpr size_t kFirstRead = size_t{64} << 10;

// The whole content of an input file.
struct Input {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

// Reads the file to its end. The buffer takes the size that the file had when it was opened, so
// an ordinary file takes one allocation and a small read that finds its end; a file that turns
// out longer grows it, a copy each time its size doubles, never zero-filled.
Status readAll(platform::File& file, Input& input) {
    if (file.size() > kMaxInputBytes) return Error{kDecodeFailed};
    size_t capacity = file.size() > 0 ? static_cast<size_t>(file.size()) : kFirstRead;
    input.bytes.reset(new uint8_t[capacity]);
    for (;;) {
        if (input.size < capacity) {
            Result<size_t> got = file.read(input.bytes.get() + input.size, capacity - input.size);
            if (!got.ok()) return Error{"read: " + got.error().text};
            if (got.value() == 0) return std::nullopt;
            input.size += got.value();
            continue;
        }
        uint8_t more[4096];
        Result<size_t> got = file.read(more, sizeof more);
        if (!got.ok()) return Error{"read: " + got.error().text};
        if (got.value() == 0) return std::nullopt;
        if (got.value() > kMaxInputBytes - input.size) return Error{kDecodeFailed};
        capacity = std::min(kMaxInputBytes, std::max(2 * capacity, input.size + got.value()));
        std::unique_ptr<uint8_t[]> larger(new uint8_t[capacity]);
        std::memcpy(larger.get(), input.bytes.get(), input.size);
        std::memcpy(larger.get() + input.size, more, got.value());
        input.bytes = std::move(larger);
        input.size += got.value();
    }
}

// The run-time library's version, not the headers': the cap exists from 1.14 on.
bool canCapThreads() {
    return heif_get_version_number_major() == 1 && heif_get_version_number_minor() >= 14;
}

// How many threads can run at once, up to `wanted`: each one started waits until all have been
// tried, then they end together.
unsigned startableThreads(unsigned wanted) {
    std::mutex mutex;
    std::condition_variable tried;
    bool done = false;
    std::vector<std::thread> threads;
    threads.reserve(wanted);
    for (unsigned i = 0; i < wanted; ++i) {
        try {
            threads.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                tried.wait(lock, [&] { return done; });
            });
        } catch (...) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    tried.notify_all();
    for (std::thread& thread : threads) thread.join();
    return static_cast<unsigned>(threads.size());
}

// Decodes the whole input; may throw, as libheif does (see decodeHEIC).
Result<DecodedImage> decode(const Input& input) {
    if (input.size == 0) return Error{kDecodeFailed};
    // The check takes a signed 32-bit length, which the ceiling on the input keeps to.
    static_assert(kMaxInputBytes <= INT_MAX);
    const int checkLength = static_cast<int>(input.size);
    if (heif_check_filetype(input.bytes.get(), checkLength) != heif_filetype_yes_supported) {
        return Error{kDecodeFailed};
    }

    // Declared in the order context, handle, image, options, they are released in the reverse
    // order: options, image, handle, context.
    heif_owners::Context context(heif_context_alloc());
    heif_owners::Handle handle;
    heif_owners::Image image;
    heif_owners::DecodingOptions options;

    if (!context) return Error{kDecodeFailed};
    if (heif_context_read_from_memory_without_copy(context.get(), input.bytes.get(), input.size,
                                                   nullptr)
            .code != heif_error_Ok) {
        return Error{kDecodeFailed};
    }
    // libde265 does not check that it could start its worker thread, and then waits for it for
    // ever. So the decode runs on no more threads than can be had now: libheif's one per tile
    // being decoded, each with libde265's worker; with no tile thread, the one worker. Each
    // thread also brings a stack and a heap arena of its own, which under a memory cap leaves
    // too little for the workers: there one tile at a time is decoded.
    const unsigned wanted = platform::memoryIsCapped() ? 0 : platform::processorCount();
    const unsigned startable = startableThreads(wanted == 0 ? 1 : 2 * wanted);
    if (startable == 0) return Error{kDecodeFailed};
    if (canCapThreads()) {
        const unsigned cap = std::min(wanted, startable / 2);
        heif_context_set_max_decoding_threads(context.get(), static_cast<int>(cap));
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

}  // namespace

Result<DecodedImage> decodeHEIC(platform::File& file) {
    // libheif's C interface lets C++ exceptions through: std::bad_alloc where memory runs out,
    // std::system_error where a decoding thread cannot be started. Every libheif object of the
    // call has its owner, so unwinding releases them.
    try {
        Input input;  // outlives the context, which parses it in place
        if (Status read = readAll(file, input)) return *read;
        return decode(input);
    } catch (...) {
        return Error{kDecodeFailed};
    }
}
