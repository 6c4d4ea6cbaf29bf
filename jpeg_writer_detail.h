// The JPEG writer's Huffman code tables, declared for the tests; jpeg_writer.cpp defines them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace jpeg_writer_detail {

// Tables 0 to 3: DC luminance, AC luminance, DC chrominance, AC chrominance. Indexed by
// symbol value; each entry holds the code length in its top 8 bits and the code word,
// right-aligned, in its low 24 bits; 0 for a symbol the table does not code.
using HuffmanCodeTables = std::array<std::vector<uint32_t>, 4>;

// Built from the standard table specifications before main runs; only read afterwards.
extern const HuffmanCodeTables huffmanCodeTables;

}  // namespace jpeg_writer_detail
