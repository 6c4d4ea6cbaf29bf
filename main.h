// The batch run's steps, declared for the tests; main.cpp defines them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "types.h"

// True for exactly the names that end in ".heic", case told apart.
bool matchesHEICPattern(std::string_view name);

// The matching names of the current working directory, ascending by their bytes.
std::vector<std::string> listImages();

// The name with its extension (from the last dot after the last slash or backslash) replaced
// by ".jpeg", or with ".jpeg" appended where it has none.
std::string outputFilename(std::string_view filename);

// Converts one file of the current working directory; yields the output name. The output is
// never the input itself nor any of `inputs`.
Result<std::string> convertImage(const std::string& filename,
                                 std::span<const platform::FileIdentity> inputs = {});

// Creates or truncates `filename`, unless it is one of `inputs`, and writes `img` into it as
// JPEG.
Status saveJPEG(const DecodedImage& img, const std::string& filename,
                std::span<const platform::FileIdentity> inputs = {});

// The whole run: banner to closing pause.
void runBatch();
