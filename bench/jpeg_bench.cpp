// Encoding speed: encodeJPEG against libjpeg's compressor (quality 75, 4:2:0, JDCT_ISLOW, standard
// Huffman tables) on the same pixels, both into a sink that drops the bytes. Two pictures of
// 4032 x 3024: a phone photo as decodeHEIC gives it, and random pixels. Prints MP/s of each and
// their ratio, and the memory each encoder needs beyond the picture (peak RSS over RSS before).
// A third line gives encodeJPEG's MP/s on crops of the photo of about 1, 4 and 12 MP: time
// grows with the pixels when the three are about the same.
// Run with JSIMD_FORCENONE=1 to compare with libjpeg-turbo's plain C code, and with
// --benchmark_repetitions=5 or so on a busy machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <jpeglib.h>

#include "heic_decoder.h"
#include "jpeg_writer.h"
#include "platform.h"
#include "picture_builder.h"
#include "recording_sink.h"

namespace {

// A libjpeg destination that reuses one buffer and drops what it held.
struct DiscardingDestination {
    jpeg_destination_mgr manager;
    JOCTET buffer[65536];
};

void setDiscardingDestination(jpeg_compress_struct& info, DiscardingDestination& destination) {
    destination.manager.init_destination = [](j_compress_ptr cinfo) {
        auto* d = reinterpret_cast<DiscardingDestination*>(cinfo->dest);
        d->manager.next_output_byte = d->buffer;
        d->manager.free_in_buffer = sizeof d->buffer;
    };
    destination.manager.empty_output_buffer = [](j_compress_ptr cinfo) -> boolean {
        cinfo->dest->init_destination(cinfo);
        return TRUE;
    };
    destination.manager.term_destination = [](j_compress_ptr) {};
    info.dest = &destination.manager;
}

void compressWithLibjpeg(const DecodedImage& picture) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    DiscardingDestination destination;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    setDiscardingDestination(info, destination);
    info.image_width = picture.width;
    info.image_height = picture.height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);  // 4:2:0, standard tables, no optimised coding
    jpeg_set_quality(&info, 75, TRUE);
    info.dct_method = JDCT_ISLOW;
    info.optimize_coding = FALSE;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.row(info.next_scanline));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
}

void encodeWithWriter(const DecodedImage& picture) {
    RecordingSink sink = RecordingSink::discarding();
    if (Status error = encodeJPEG(sink, picture)) {
        std::fprintf(stderr, "encodeJPEG: %s\n", error->text.c_str());
        std::exit(1);
    }
}

// The top-left width x height pixels of `picture`, as a picture of its own.
DecodedImage cropOf(const DecodedImage& picture, uint32_t width, uint32_t height) {
    DecodedImage crop;
    crop.width = width;
    crop.height = height;
    crop.stride = 4 * size_t{width};
    crop.pixels = std::make_unique<uint8_t[]>(crop.stride * height);
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(&crop.pixels[y * crop.stride], picture.row(y), crop.stride);
    }
    return crop;
}

Result<DecodedImage> decodePhoto(const char* path) {
    Result<platform::File> file = platform::File::openForReading(path);
    if (!file.ok()) {
        return file.error();
    }
    return decodeHEIC(file.value());
}

long procStatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(std::strlen(field) + 1));
        }
    }
    return -1;
}

// Peak RSS during one encoding over RSS before it, the picture already resident.
template <typename Encode>
long memoryBeyondPictureKiB(Encode encode) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current RSS
    const long before = procStatusKiB("VmRSS:");
    encode();
    return procStatusKiB("VmHWM:") - before;
}

void encodeBenchmark(benchmark::State& state, const DecodedImage* picture,
                     void (*encode)(const DecodedImage&)) {
    for (auto _ : state) {
        encode(*picture);
    }
    const double pixels = double(picture->width) * picture->height;
    state.counters["MP/s"] =
        benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Keeps each benchmark's time per iteration, the best of its repetitions, for the ratios
// printed at the end (the best is the least disturbed by whatever else the machine runs).
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                const std::string name = run.run_name.function_name;
                const double time = run.real_accumulated_time / double(run.iterations);
                seconds[name] = seconds.contains(name) ? std::min(seconds[name], time) : time;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* simd = std::getenv("JSIMD_FORCENONE");
    std::printf("libjpeg SIMD: %s\n",
                simd && std::strcmp(simd, "1") == 0 ? "off (JSIMD_FORCENONE=1)" : "as built");

    std::map<std::string, DecodedImage> pictures;
    Result<DecodedImage> photo = decodePhoto(HEIC2JPEG_PICTURES "/phones/IMG_1034.heic");
    if (photo.ok()) {
        pictures.emplace("photo", std::move(photo.value()));
    } else {
        std::printf("photo left out: %s\n", photo.error().text.c_str());
    }
    pictures.emplace("noise", noisePicture(4032, 3024, 1, true, 0));
    std::map<std::string, DecodedImage> crops;  // by megapixels, "01", "04", "12"
    if (pictures.contains("photo")) {
        const DecodedImage& full = pictures.at("photo");
        crops.emplace("01", cropOf(full, full.width / 7 * 2, full.height / 7 * 2));
        crops.emplace("04", cropOf(full, full.width / 7 * 4, full.height / 7 * 4));
        crops.emplace("12", cropOf(full, full.width, full.height));
    }
    for (const auto& [megapixels, crop] : crops) {
        benchmark::RegisterBenchmark(("encodeJPEG/crop" + megapixels).c_str(), encodeBenchmark,
                                     &crop, encodeWithWriter)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }

    for (const auto& [name, picture] : pictures) {
        std::printf("%s: %u x %u\n", name.c_str(), picture.width, picture.height);
        benchmark::RegisterBenchmark(("encodeJPEG/" + name).c_str(), encodeBenchmark, &picture,
                                     encodeWithWriter)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("libjpeg/" + name).c_str(), encodeBenchmark, &picture,
                                     compressWithLibjpeg)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }

    // The first encoding of each, before any benchmark runs: later ones may reuse heap that an
    // earlier one left behind. encodeJPEG allocates nothing; its state (some 7 KiB) is on the
    // stack.
    {
        const auto& [name, picture] = *pictures.begin();
        const DecodedImage* p = &picture;
        const long writer = memoryBeyondPictureKiB([p] { encodeWithWriter(*p); });
        const long peer = memoryBeyondPictureKiB([p] { compressWithLibjpeg(*p); });
        std::printf("%s: memory beyond the picture: encodeJPEG %ld KiB, libjpeg %ld KiB\n",
                    name.c_str(), writer, peer);
    }

    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");  // after the console reporter's last colour code

    for (const auto& [name, picture] : pictures) {
        const double megapixels = double(picture.width) * picture.height / 1e6;
        const auto writer = reporter.seconds.find("encodeJPEG/" + name);
        const auto peer = reporter.seconds.find("libjpeg/" + name);
        if (writer != reporter.seconds.end() && peer != reporter.seconds.end()) {
            std::printf("%s: encodeJPEG %.1f MP/s, libjpeg %.1f MP/s, encodeJPEG / libjpeg %.2f\n",
                        name.c_str(), megapixels / writer->second, megapixels / peer->second,
                        peer->second / writer->second);
        }
    }
    std::string growth;
    for (const auto& [megapixels, crop] : crops) {
        const auto time = reporter.seconds.find("encodeJPEG/crop" + megapixels);
        if (time != reporter.seconds.end()) {
            char line[96];
            std::snprintf(line, sizeof line, "%s%.1f MP %.1f MP/s", growth.empty() ? "" : ", ",
                          double(crop.width) * crop.height / 1e6,
                          double(crop.width) * crop.height / 1e6 / time->second);
            growth += line;
        }
    }
    if (!growth.empty()) {
        std::printf("growth: encodeJPEG %s\n", growth.c_str());
    }
    benchmark::Shutdown();
    return 0;
}
