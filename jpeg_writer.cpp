// The JPEG writer: one baseline sequential JPEG file (ITU-T T.81) per picture, always the same
// bytes for the same picture.
//
// The file is written in this order:
//   FF D8                SOI
//   FF DB 00 84 ...      DQT: both quantisation tables, quality 75, zig-zag order
//   FF C0 00 11 ...      SOF0: 8-bit samples, height, width, Y 2x2 (table 0), Cb and Cr 1x1 (1)
//   FF C4 01 A2 ...      DHT: the four Huffman tables of T.81 Annex K
//   FF DA 00 0C ...      SOS: the three components in one scan
//   coded picture        16x16 MCUs, row by row: Y Y Y Y Cb Cr, byte-stuffed, 1-padded
//   FF D9                EOI
// There is no APPn, COM, DRI or DNL segment and no restart marker. Every byte goes through a
// 4096-byte buffer that holds the first failed write; after it nothing more is written, the
// encoding still runs to its end and that error is the result. Integer arithmetic only.
//
// This unit holds the order of the file and of the scan, and the output; the header segments,
// the samples and the entropy coder have units of their own (jpeg_writer_detail.h lists them).
// Each MCU's samples become quantised coefficients by the vector kernels where the processor
// has them, or by the plain operations, which give the same values.
#include "jpeg_writer.h"

#include <algorithm>
#include <cstring>

#include "jpeg_writer_detail.h"

Status encodeJPEG(ByteSink& file, const DecodedImage& picture) {
    return jpeg_writer_detail::encodeJPEGWith(file, picture, jpeg_writer_detail::chosenKernels());
}

namespace jpeg_writer_detail {
namespace {

constexpr uint32_t maxDimension = 65535;  // height and width are 16-bit fields of SOF0

constexpr uint8_t startOfImage[2] = {0xFF, 0xD8};
constexpr uint8_t endOfImage[2] = {0xFF, 0xD9};

// Component 1 (Y) with DC and AC tables 0, components 2 and 3 with tables 1; coefficients 0 to
// 63; no successive approximation.
constexpr uint8_t scanHeaderBytes[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                         0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};

}  // namespace

Status encodeJPEGWith(ByteSink& file, const DecodedImage& picture, const MCUKernels* kernels) {
    if (picture.width > maxDimension || picture.height > maxDimension) {
        return Error{"jpeg: image is too large to encode"};
    }
    JPEGEncoderState state(file);
    scaleQuantTables(state.quantTables, state.quantReciprocals);
    state.putBytes(startOfImage);
    state.putQuantTables();
    state.putFrameHeader(picture.width, picture.height);
    state.putHuffmanTables();
    state.putScan(picture, kernels);
    state.putBytes(endOfImage);
    state.finishOutput();
    return state.writeError;
}

// ---- The scan ----------------------------------------------------------------------------------

// MCUs of 16x16 pixels, row by row, each coded as its blocks Y Y Y Y Cb Cr.
void JPEGEncoderState::putScan(const DecodedImage& picture, const MCUKernels* kernels) {
    putBytes(scanHeaderBytes);
    QuantisedMCU mcu;
    int32_t dcPredictors[3] = {0, 0, 0};  // Y, Cb, Cr; never reset within the file
    for (uint32_t top = 0; top < picture.height; top += 16) {
        for (uint32_t left = 0; left < picture.width; left += 16) {
            if constexpr (kernelsBuilt) {
                if (kernels) {
                    quantiseMCUWith(*kernels, picture, left, top, quantReciprocals, mcu);
                } else {
                    quantiseMCU(picture, left, top, quantReciprocals, mcu);
                }
            } else {
                quantiseMCU(picture, left, top, quantReciprocals, mcu);
            }
            codeMCU(mcu, dcPredictors);
        }
    }
    putPadding();
}

// ---- Output ------------------------------------------------------------------------------------

void JPEGEncoderState::putBytes(std::span<const uint8_t> run) {
    if (!writeError) {
        writeError = output.append(run);
    }
}

void JPEGEncoderState::putByte(uint8_t value) {
    if (!writeError) {
        writeError = output.appendByte(value);
    }
}

void JPEGEncoderState::finishOutput() {
    if (!writeError) {
        writeError = output.writeOut();
    }
}

Status BufferedOutput::append(std::span<const uint8_t> run) {
    while (run.size() > sizeof buffer - heldCount && !heldError) {
        const size_t room = sizeof buffer - heldCount;
        std::memcpy(buffer + heldCount, run.data(), room);
        heldCount = sizeof buffer;
        run = run.subspan(room);
        writeOut();
    }
    if (heldError) {
        return heldError;
    }
    std::memcpy(buffer + heldCount, run.data(), run.size());
    heldCount += run.size();
    return std::nullopt;
}

Status BufferedOutput::appendByte(uint8_t value) {
    if (heldError) {
        return heldError;
    }
    if (heldCount == sizeof buffer) {
        if (Status error = writeOut()) {
            return error;
        }
    }
    buffer[heldCount++] = value;
    return std::nullopt;
}

// One write of every held byte; on failure the bytes the file took leave the front.
Status BufferedOutput::writeOut() {
    if (heldError) {
        return heldError;
    }
    if (heldCount == 0) {
        return std::nullopt;
    }
    size_t taken = 0;
    if (Status error = file.write(buffer, heldCount, taken)) {
        taken = std::min(taken, heldCount);
        std::memmove(buffer, buffer + taken, heldCount - taken);
        heldCount -= taken;
        heldError = error;
        return error;
    }
    heldCount = 0;
    return std::nullopt;
}

}  // namespace jpeg_writer_detail
