#include "heic_decoder.h"

Result<DecodedImage> decodeHEIC(platform::File&) { return Error{"heic: decode failed"}; }
