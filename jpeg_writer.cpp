#include "jpeg_writer.h"

Status encodeJPEG(ByteSink&, const DecodedImage&) { return Error{"jpeg: not built yet"}; }
