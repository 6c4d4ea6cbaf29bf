// Owners of libheif's objects: each releases its object with libheif's own function when it goes.
#pragma once

#include <libheif/heif.h>

#include <memory>

namespace heif_owners {

template <auto release>
struct Release {
    template <typename T>
    void operator()(T* object) const {
        release(object);
    }
};

using Context = std::unique_ptr<heif_context, Release<heif_context_free>>;
using Handle = std::unique_ptr<heif_image_handle, Release<heif_image_handle_release>>;
using Image = std::unique_ptr<heif_image, Release<heif_image_release>>;
using DecodingOptions = std::unique_ptr<heif_decoding_options, Release<heif_decoding_options_free>>;
using Encoder = std::unique_ptr<heif_encoder, Release<heif_encoder_release>>;
using EncodingOptions = std::unique_ptr<heif_encoding_options, Release<heif_encoding_options_free>>;
using Nclx = std::unique_ptr<heif_color_profile_nclx, Release<heif_nclx_color_profile_free>>;

}  // namespace heif_owners
