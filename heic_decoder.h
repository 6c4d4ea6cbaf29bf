// Decoding a HEIC file's primary image with libheif.
#pragma once

#include "platform.h"
#include "types.h"

// Reads the open file to its end and decodes its primary image, with the transformations
// the file records applied, as 8-bit RGBA. Fails with "heic: decode failed" (also for an input
// beyond 1 GiB, and where memory or threads run out), or with "read: " and the read error's
// text. Does not close the file.
Result<DecodedImage> decodeHEIC(platform::File& file);
