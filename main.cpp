// heic2jpeg: converts every *.heic file of the current working directory into a .jpeg beside it.
#include "main.h"

#include <algorithm>
#include <new>

#include "heic_decoder.h"
#include "jpeg_writer.h"
#include "platform.h"

// Case counts: "a.HEIC" does not match, while ".heic" itself does.
bool matchesHEICPattern(std::string_view name) { return name.ends_with(".heic"); }

std::vector<std::string> listImages() {
    std::vector<std::string> images = platform::listDirectory();
    std::erase_if(images, [](const std::string& name) { return !matchesHEICPattern(name); });
    // std::string compares as unsigned bytes, a prefix first: UTF-8 byte order.
    std::sort(images.begin(), images.end());
    return images;
}

// For example, "x.tar.heic" becomes "x.tar.jpeg". In "a.b/c" the last of the three characters is
// '/', so the dot is left and the result is "a.b/c.jpeg".
std::string outputFilename(std::string_view filename) {
    size_t stop = filename.find_last_of("./\\");
    if (stop != std::string_view::npos && filename[stop] == '.') filename = filename.substr(0, stop);
    return std::string(filename) + ".jpeg";
}

namespace {

// The identities of the listed files, where they can be had: no output may be one of them.
std::vector<platform::FileIdentity> identities(const std::vector<std::string>& images) {
    std::vector<platform::FileIdentity> found;
    for (const std::string& name : images) {
        std::optional<platform::FileIdentity> identity = platform::identify(name);
        // Names that cannot be identified are left out, so the list may be shorter than images.
        if (identity) found.push_back(*identity);
    }
    return found;
}

}  // namespace

Status saveJPEG(const DecodedImage& img, const std::string& filename,
                std::span<const platform::FileIdentity> inputs) {
    Result<platform::File> output = platform::File::createOrTruncate(filename, inputs);
    // Creation errors pass on unprefixed; only encoder failures get the "failed to encode: "
    // prefix.
    if (!output.ok()) return output.error();
    Status failed;
    try {
        failed = encodeJPEG(output.value(), img);
    } catch (const std::bad_alloc&) {
        // The writer allocates nothing, but its error texts do.
        failed = Error{"out of memory"};
    }
    if (failed) return Error{"failed to encode: " + failed->text};
    return std::nullopt;
}

Result<std::string> convertImage(const std::string& filename,
                                 std::span<const platform::FileIdentity> inputs) {
    Result<platform::File> input = platform::File::openForReading(filename);
    if (!input.ok()) return Error{"could not read file " + filename + ": " + input.error().text};
    Result<DecodedImage> img = decodeHEIC(input.value());
    // Decoder errors are returned as they are.
    if (!img.ok()) return img.error();
    std::string outFilename = outputFilename(filename);
    // The input as it is open now, whatever the listing saw.
    std::vector<platform::FileIdentity> refused(inputs.begin(), inputs.end());
    refused.push_back(input.value().identity());
    // input is still open here, so the file that was identified stays the one being read while the
    // output is created.
    if (Status failed = saveJPEG(img.value(), outFilename, refused)) return *failed;
    return outFilename;
}

void runBatch() {
    using platform::writeConsole;
    writeConsole("Starting conversions... (by dorvex, v0.1)\n");
    if (std::optional<std::string> wd = platform::currentDirectory()) {
        writeConsole("Looking for files in " + *wd + "\n");
    }

    const std::vector<std::string> images = listImages();
    // With nothing to convert there is no "Done" line, only the pause.
    if (images.empty()) {
        writeConsole("No images found to convert\n");
        platform::pauseTwoSeconds();
        return;
    }

    writeConsole("Converting " + std::to_string(images.size()) + " images\n\n");
    // The identities are taken once, before any output is written, and serve for every file.
    const std::vector<platform::FileIdentity> inputs = identities(images);
    size_t number = 0;
    for (const std::string& imageFilename : images) {
        // The number starts at 1. The line is finished by the arrow with the new name or by the
        // error text.
        writeConsole(std::to_string(++number) + " \t " + imageFilename);
        Result<std::string> newFilename = convertImage(imageFilename, inputs);
        if (newFilename.ok()) {
            writeConsole("  ->  " + newFilename.value() + "\n");
        } else {
            // A failure ends only this file's line; the loop goes on to the next.
            writeConsole("  -- couldn't convert [" + newFilename.error().text + "]\n");
        }
    }
    writeConsole("Done\n");
    platform::pauseTwoSeconds();
}

#ifndef HEIC2JPEG_NO_ENTRY
int main() {
    // The exit status is 0 whatever the conversions did.
    runBatch();
    return 0;
}
#endif
