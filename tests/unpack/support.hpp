#pragma once
// Test support: the decoding core run over guarded buffers, and liblzma as
// the packer that the round trips check against.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lzma_decode.hpp"
#include "streams.hpp"

struct decoded {
    unpack_outcome outcome;
    uint32_t out_pos;
    std::vector<uint8_t> room; // the whole output room after the run
    std::vector<uint32_t> cells;
};

using selvark::test::framing;
using selvark::test::header;
using selvark::test::lzma_settings;
using selvark::test::pack;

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

// Payloads.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
std::vector<uint8_t> text_bytes(size_t n, uint32_t seed);
std::vector<uint8_t> mips_binary(); // libc of the cross toolchain
