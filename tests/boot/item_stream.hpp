#pragma once
// LZMA streams written item by item: a range encoder and the format's model,
// so a test can put in a stream exactly the items it wants the decoder to
// meet (no packer would choose, say, only two-byte matches at far
// distances). Checked against liblzma by the tests that use it.
#include "streams.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace selvark::test {

class ItemStream {
public:
    explicit ItemStream(lzma_settings settings);

    void literal(std::uint8_t byte);
    // distance counts from 1 (the byte just written); length 2..273.
    void match(std::uint32_t distance, std::uint32_t length);
    // One byte at the last distance.
    void short_rep();
    // A match at the index-th last distance (0..3).
    void rep(unsigned index, std::uint32_t length);

    // The bytes the items unpack to, so far.
    const std::vector<std::uint8_t>& unpacked() const { return out_; }
    // The stream: a 13-byte header giving the unpacked size and a dictionary
    // that holds it, no end marker.
    std::vector<std::uint8_t> finish();

private:
    using Cell = std::uint16_t;
    void bit(Cell& cell, unsigned value);
    void direct(std::uint32_t value, unsigned count);
    void tree(Cell* tree, std::uint32_t value, unsigned count);
    void reverse_tree(Cell* tree, std::uint32_t value, unsigned count);
    void encode_length(Cell* coder, std::uint32_t length);
    void copy(std::uint32_t distance, std::uint32_t length);
    void shift_low();
    unsigned pos_state() const { return static_cast<unsigned>(out_.size()) & ((1u << settings_.pb) - 1); }

    lzma_settings settings_;
    // Range encoder.
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint8_t cache_ = 0;
    std::uint64_t cache_size_ = 1;
    std::vector<std::uint8_t> coded_;
    // Model, in the format's own layout of cells.
    unsigned state_ = 0;
    std::array<std::uint32_t, 4> reps_{1, 1, 1, 1};
    std::array<Cell, 12 * 16> is_match_;
    std::array<Cell, 12> is_rep_, rep_g0_, rep_g1_, rep_g2_;
    std::array<Cell, 12 * 16> rep0_long_;
    std::array<std::array<Cell, 64>, 4> slots_;
    std::array<Cell, 128> special_;
    std::array<Cell, 16> align_;
    // Choice, choice 2, 16 low and 16 mid trees of 8, the high tree of 256.
    std::array<Cell, 2 + 16 * 8 * 2 + 256> match_len_, rep_len_;
    std::vector<Cell> literals_;
    std::vector<std::uint8_t> out_;
};

}  // namespace selvark::test
