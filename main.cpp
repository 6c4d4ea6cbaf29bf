// heic2jpeg: converts every *.heic file of the current working directory into a .jpeg beside it.
#include "main.h"

#include <algorithm>

#include "heic_decoder.h"
#include "jpeg_writer.h"
#include "platform.h"

bool matchesHEICPattern(std::string_view name) { return name.ends_with(".heic"); }

std::vector<std::string> listImages() {
    std::vector<std::string> images = platform::listDirectory();
    std::erase_if(images, [](const std::string& name) { return !matchesHEICPattern(name); });
    // std::string compares as unsigned bytes, a prefix first: UTF-8 byte order.
    std::sort(images.begin(), images.end());
    return images;
}

std::string outputFilename(std::string_view filename) {
    size_t stop = filename.find_last_of("./\\");
    if (stop != std::string_view::npos && filename[stop] == '.') filename = filename.substr(0, stop);
    return std::string(filename) + ".jpeg";
}

Status saveJPEG(const DecodedImage& img, const std::string& filename) {
    Result<platform::File> output = platform::File::createOrTruncate(filename);
    if (!output.ok()) return output.error();
    if (Status failed = encodeJPEG(output.value(), img)) {
        return Error{"failed to encode: " + failed->text};
    }
    return std::nullopt;
}

Result<std::string> convertImage(const std::string& filename) {
    Result<platform::File> input = platform::File::openForReading(filename);
    if (!input.ok()) return Error{"could not read file " + filename + ": " + input.error().text};
    Result<DecodedImage> img = decodeHEIC(input.value());
    if (!img.ok()) return img.error();
    std::string outFilename = outputFilename(filename);
    if (Status failed = saveJPEG(img.value(), outFilename)) return *failed;
    return outFilename;
}

void runBatch() {
    using platform::writeConsole;
    writeConsole("Starting conversions... (by dorvex, v0.1)\n");
    if (std::optional<std::string> wd = platform::currentDirectory()) {
        writeConsole("Looking for files in " + *wd + "\n");
    }

    const std::vector<std::string> images = listImages();
    if (images.empty()) {
        writeConsole("No images found to convert\n");
        platform::pauseTwoSeconds();
        return;
    }

    writeConsole("Converting " + std::to_string(images.size()) + " images\n\n");
    size_t number = 0;
    for (const std::string& imageFilename : images) {
        writeConsole(std::to_string(++number) + " \t " + imageFilename);
        Result<std::string> newFilename = convertImage(imageFilename);
        if (newFilename.ok()) {
            writeConsole("  ->  " + newFilename.value() + "\n");
        } else {
            writeConsole("  -- couldn't convert [" + newFilename.error().text + "]\n");
        }
    }
    writeConsole("Done\n");
    platform::pauseTwoSeconds();
}

#ifndef HEIC2JPEG_NO_ENTRY
int main() {
    runBatch();
    return 0;
}
#endif
