#pragma once
// Packing a kernel into the loader's LZMA-alone stream, and checking a stream
// that was packed elsewhere, with liblzma.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace selvark {

using Bytes = std::vector<std::uint8_t>;

struct LzmaProperties {
    std::uint32_t lc = 1;
    std::uint32_t lp = 2;
    std::uint32_t pb = 2;
};

constexpr std::size_t stream_header_size = 13;

// The header's size field when it is all ones: an end marker ends the stream.
constexpr std::uint64_t unknown_unpacked_size = ~std::uint64_t{0};

// The header's 8-byte little-endian unpacked size, from a stream's first 13
// bytes; the loader takes its low 32 bits.
constexpr std::uint64_t header_unpacked_size(std::span<const std::uint8_t, stream_header_size> header)
{
    std::uint64_t size = 0;
    for (unsigned i = 0; i < 8; ++i)
        size |= std::uint64_t{header[5 + i]} << (8 * i);
    return size;
}

// The properties byte (pb * 5 + lp) * 9 + lc split up; nothing from 225 on,
// which the loader refuses.
constexpr std::optional<LzmaProperties> split_properties(std::uint8_t byte)
{
    if (byte >= 225)
        return std::nullopt;
    return LzmaProperties{byte % 9u, byte / 9u % 5u, byte / 45u};
}

// Packs with the strongest preset and a dictionary that covers the whole
// kernel; the header carries the true size and the stream has no end marker.
// Fails (message in *error) only if liblzma refuses the properties.
std::optional<Bytes> pack_kernel(const Bytes& kernel, LzmaProperties props, std::string* error);

struct StreamCheck {
    bool decodes = false;       // liblzma decoded it to its end
    std::uint64_t unpacked = 0; // bytes it produced (stops counting past the limit)
    std::string error;          // why it did not decode
};

// Decodes an LZMA-alone stream without keeping the output; gives up as soon
// as it would produce more than limit bytes.
StreamCheck check_stream(const Bytes& stream, std::uint64_t limit);

}  // namespace selvark
