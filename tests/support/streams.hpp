#pragma once
#include <cstdint>
#include <vector>

namespace selvark::test {

// An LZMA-alone stream as common packers write it: size unknown (all ones)
// and an end marker.
std::vector<std::uint8_t> alone_stream(const std::vector<std::uint8_t>& data, std::uint32_t preset = 0);

}  // namespace selvark::test
