// A small squeezer for test fixtures: Huffman code over the values 0-256
// (256 = end), repeat coding with 90h, the layout with mark FF76h.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace squeezer {

using Node = std::pair<int16_t, int16_t>;  // children for bit 0 and bit 1

// Header, tree and code bits as a file. count is written as given.
std::string layout(const std::string& stored_name, int count, const std::vector<Node>& nodes, const std::string& bits);

// Squeezes the given values (the end code is not added).
std::string squeeze_values(const std::vector<int>& values, const std::string& stored_name);

// Repeat-codes the text, adds the end code and squeezes it.
std::string squeeze_text(const std::string& text, const std::string& stored_name);

}  // namespace squeezer
