// The JPEG writer: baseline sequential, quality 75, Y at 2x2 and Cb, Cr at 1x1 sampling.
#pragma once

#include "types.h"

// Writes one complete JPEG file of `picture` into `file`, which must be empty. Fails with
// "jpeg: image is too large to encode" (65536 or more pixels wide or high) before anything is
// written, and otherwise only with the error of the first failed write.
Status encodeJPEG(ByteSink& file, const DecodedImage& picture);
