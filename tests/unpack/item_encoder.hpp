#pragma once
// Test-only LZMA item encoder: a range encoder driving the unpacker's cell
// map, so a test can state the items of a stream directly, including items
// no real encoder writes. It keeps its own model (state, reps, output) to
// know what a correct decoder must produce.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class item_encoder {
public:
    item_encoder(uint32_t lc, uint32_t lp, uint32_t pb);

    void literal(uint8_t byte);
    void literals(const std::vector<uint8_t>& bytes);
    // distance as coded (0 = the byte written last), len 2..273.
    void match(uint32_t distance, uint32_t len);
    void end_marker();
    void short_rep();
    // index 0..3 picks rep0..rep3; len 2..273.
    void long_rep(uint32_t index, uint32_t len);

    // The range-coded data, flushed.
    std::vector<uint8_t> finish();

    // What a decoder must hold after decoding every item so far.
    const std::vector<uint8_t>& expected() const { return out_; }
    const std::vector<uint32_t>& cells() const { return cells_; }
    std::array<uint32_t, 4> reps() const { return reps_; }
    // Bytes of finish() that a decoder reads, and its range once done.
    size_t bytes_read() const { return 5 + shifts_ - (last_normalized_ ? 1 : 0); }
    uint32_t final_range() const { return last_range_; }

private:
    void bit(uint32_t& cell, uint32_t value);
    void tree(uint32_t* tree, uint32_t bits, uint32_t value);
    void reverse_tree(uint32_t* tree, uint32_t bits, uint32_t value);
    void direct(uint32_t value, uint32_t bits);
    void normalize();
    void shift_low();
    void length(uint32_t coder, uint32_t len);
    void copy(uint32_t len);
    uint32_t pos_state() const { return static_cast<uint32_t>(out_.size()) & pb_mask_; }

    uint32_t lc_;
    uint32_t lp_mask_;
    uint32_t pb_mask_;
    std::vector<uint32_t> cells_;
    std::vector<uint8_t> out_;
    std::array<uint32_t, 4> reps_{1, 1, 1, 1};
    uint32_t state_ = 0;

    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    std::vector<uint8_t> bytes_;
    size_t shifts_ = 0;
    uint32_t last_range_ = 0xFFFFFFFF;
    bool last_normalized_ = false;
};
