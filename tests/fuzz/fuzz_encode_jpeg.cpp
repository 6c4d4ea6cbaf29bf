// Any picture up to a few hundred pixels a side, any stride of at least four times the width,
// any pixels: the output always decodes with libjpeg, with no error and no warning, to a picture
// of that size. And a write that fails at any byte ends the file right there with that error.
//
// The input: width and height (two bytes each, taken modulo kMaxSide), the stride's padding (one
// byte), where the failing write stops (two bytes), then the pixels, repeated as needed.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "../recording_sink.h"
#include "jpeg_writer.h"

namespace {

constexpr uint32_t kMaxSide = 400;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_encode_jpeg: %s\n", what.c_str());
    std::abort();
}

struct Decoder {
    jpeg_error_mgr err;
    jmp_buf escape;
    int warnings = 0;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
    Decoder* d = static_cast<Decoder*>(info->client_data);
    info->err->format_message(info, d->message);
    std::longjmp(d->escape, 1);
}

void onMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    Decoder* d = static_cast<Decoder*>(info->client_data);
    if (d->warnings++ == 0) info->err->format_message(info, d->message);
}

void decodeWithLibjpeg(const std::vector<uint8_t>& file, uint32_t width, uint32_t height) {
    Decoder d{};
    jpeg_decompress_struct info{};
    info.err = jpeg_std_error(&d.err);
    d.err.error_exit = onError;
    d.err.emit_message = onMessage;
    info.client_data = &d;
    if (setjmp(d.escape) != 0) {
        jpeg_destroy_decompress(&info);
        fail(std::string("libjpeg: ") + d.message);
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), file.size());
    jpeg_read_header(&info, TRUE);
    if (info.image_width != width || info.image_height != height || info.num_components != 3) {
        fail("libjpeg reads another picture size or component count");
    }
    jpeg_start_decompress(&info);
    std::vector<JSAMPLE> row(size_t{info.output_width} * info.output_components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (d.warnings != 0) fail(std::string("libjpeg warns: ") + d.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    DecodedImage picture;
    picture.width = 1 + (data[0] | data[1] << 8) % kMaxSide;
    picture.height = 1 + (data[2] | data[3] << 8) % kMaxSide;
    picture.stride = 4 * size_t{picture.width} + data[4];
    const size_t stop = data[5] | data[6] << 8;
    data += 7;
    size -= 7;
    const size_t bytes = picture.stride * picture.height;
    picture.pixels.reset(new uint8_t[bytes]);
    for (size_t i = 0; i < bytes; ++i) picture.pixels[i] = size == 0 ? 0 : data[i % size];

    RecordingSink whole;
    if (Status failed = encodeJPEG(whole, picture)) fail("encoding failed: " + failed->text);
    decodeWithLibjpeg(whole.bytes, picture.width, picture.height);

    const size_t limit = stop % whole.bytes.size();
    RecordingSink cut(limit);
    Status failed = encodeJPEG(cut, picture);
    if (!failed || failed->text != "write out.jpeg: No space left on device") {
        fail("a failed write is not the result");
    }
    if (cut.bytes != std::vector<uint8_t>(whole.bytes.begin(), whole.bytes.begin() + limit)) {
        fail("the bytes before the failure differ");
    }
    if (cut.failedWrites != 1) fail("a write after the failure");
    return 0;
}
