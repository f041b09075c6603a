#pragma once
// LZMA-alone streams packed by liblzma, the packer the tests check against.
#include <cstdint>
#include <vector>

namespace selvark::test {

struct lzma_settings {
    std::uint32_t lc, lp, pb;
};

enum class framing {
    known_size_no_marker,   // the header holds the size, no end marker
    known_size_with_marker, // the header holds the size, and an end marker follows
    unknown_size_marker,    // all-ones size, end marker, as common packers write it
};

// A 13-byte header: the properties byte as given (valid or not), a dictionary
// size the loader ignores, and the 64-bit unpacked size.
std::vector<std::uint8_t> header(std::uint8_t properties, std::uint64_t size);
std::vector<std::uint8_t> header(lzma_settings settings, std::uint64_t size);

// A 13-byte-header stream of data packed by liblzma; throws if it refuses.
std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& data, lzma_settings settings, framing kind,
                               std::uint32_t preset = 6);

// As common packers write it: size unknown, an end marker, a fast preset.
inline std::vector<std::uint8_t> unknown_size_stream(const std::vector<std::uint8_t>& data)
{
    return pack(data, {3, 0, 2}, framing::unknown_size_marker, 0);
}

}  // namespace selvark::test
