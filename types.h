// Types shared by the converter's units: the error value, results, the decoded picture and the
// byte sink that encoded output goes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// A failure: one message text, never ending in a line end.
struct Error {
    std::string text;
};

// The outcome of a step that yields nothing: no value on success, the error otherwise.
using Status = std::optional<Error>;

// The outcome of a step that yields a value: the value, or the error.
template <typename T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// A picture as decoding yields it and the JPEG writer takes it: 8-bit R, G, B, A per pixel,
// alpha not premultiplied, rows top to bottom, `stride` bytes apart (at least 4 * width).
// Bytes of a row beyond 4 * width carry no meaning.
struct DecodedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t stride = 0;
    std::unique_ptr<uint8_t[]> pixels;  // stride * height bytes

    const uint8_t* row(uint32_t y) const { return pixels.get() + y * stride; }
};

// Where encoded bytes go: an output file, or a test's recorder.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Delivers all `size` bytes or fails; on failure `taken` says how many of them it kept.
    virtual Status write(const uint8_t* data, size_t size, size_t& taken) = 0;
};
