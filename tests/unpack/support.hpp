#pragma once
// Test support: the decoding core run over guarded buffers, and liblzma as
// the packer that the round trips check against.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lzma_decode.hpp"

struct decoded {
    unpack_outcome outcome;
    uint32_t out_pos;
    std::vector<uint8_t> room; // the whole output room after the run
    std::vector<uint32_t> cells;
};

struct lzma_settings {
    uint32_t lc, lp, pb;
};

// Runs the core over data placed flush against an unreadable page, with an
// output room of `room` bytes (pre-filled with untouched_byte) between
// guard bytes and the cells followed by guard cells. Fails the current
// test if a guard changed.
decoded decode_core(const std::vector<uint8_t>& data, uint32_t size, uint32_t room,
                    lzma_settings settings);

// The same for a 13-byte-header stream; the header is split here, apart
// from the product.
decoded decode_stream(const std::vector<uint8_t>& stream, uint32_t room);

constexpr uint8_t untouched_byte = 0xA5;

enum class framing {
    known_size_no_marker,   // the header holds the size, no end marker
    known_size_with_marker, // the header holds the size, and an end marker follows
    unknown_size_marker,    // all-ones size, end marker (lzma_alone_encoder)
};

// A 13-byte-header stream of data packed by liblzma.
std::vector<uint8_t> pack(const std::vector<uint8_t>& data, lzma_settings settings,
                          framing kind, uint32_t preset = 6);

std::vector<uint8_t> header(lzma_settings settings, uint64_t size);

// Payloads.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
std::vector<uint8_t> text_bytes(size_t n, uint32_t seed);
std::vector<uint8_t> mips_binary(); // libc of the cross toolchain
