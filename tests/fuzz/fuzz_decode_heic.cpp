// Any bytes as the content of an input file: decodeHEIC yields a picture whose buffer holds
// stride x height bytes, or the decode-failed error. The bytes go through a memory file, opened
// by name like any input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "heic_decoder.h"
#include "platform.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_decode_heic: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("input.heic", 0);
    static const std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (fd == -1 || ftruncate(fd, 0) != 0) fail("no memory file");
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) fail("cannot fill the memory file");
        done += static_cast<size_t>(n);
    }

    Result<platform::File> file = platform::File::openForReading(name);
    if (!file.ok()) fail(file.error().text.c_str());
    Result<DecodedImage> img = decodeHEIC(file.value());
    if (!img.ok()) {
        if (img.error().text != "heic: decode failed") fail(img.error().text.c_str());
        return 0;
    }
    const DecodedImage& picture = img.value();
    if (picture.width == 0 || picture.height == 0 || picture.stride < 4 * size_t{picture.width}) {
        fail("a picture of impossible dimensions");
    }
    // The last byte of the buffer must be there (AddressSanitizer watches the read).
    volatile uint8_t last = picture.pixels[picture.stride * picture.height - 1];
    (void)last;
    return 0;
}
