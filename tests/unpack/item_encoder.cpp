/*
 * Turns LZMA items into range-coded bytes while replaying their effect on a model of the output.
 * Each item codes its decisions through adaptive cells or plain halvings, which narrow the range
 * and push settled bytes out through shift_low. Cells are chosen by the state, the output length
 * and earlier bytes, so an item codes its bits before it changes the state or appends output.
 * finish comes last and drains the bytes still held back.
 */
#include "item_encoder.hpp"

#include <bit>

namespace {
// Cell map, written out again on purpose so that a fault in the product's
// constants shows up as a mismatch.
constexpr uint32_t is_match = 0;
constexpr uint32_t is_rep = 192;
constexpr uint32_t rep_g0 = 204;
constexpr uint32_t rep_g1 = 216;
constexpr uint32_t rep_g2 = 228;
constexpr uint32_t rep0_long = 240;
// Four trees of 64 cells end at 688; the footer trees for slots 4 to 13 fill 688 to 801.
constexpr uint32_t slot_trees = 432;
constexpr uint32_t align_tree = 802;
// A length coder is 514 cells: 2 choice bits, two sets of 16 * 8, and one tree of 256.
constexpr uint32_t match_len_coder = 818;
constexpr uint32_t rep_len_coder = 1332;
constexpr uint32_t literal_coders = 1846;

// State after each kind of item, as a table.
constexpr uint8_t after_literal[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
// States below 7 mean that the last item was a literal.
constexpr uint32_t after(uint32_t state, uint32_t below7, uint32_t from7)
{
    return state < 7 ? below7 : from7;
}
} // namespace

// Cells start at 0x400, half of 0x800, so 0 and 1 are equally likely. With lc + lp = 3 there are
// 1846 + 6144 = 7990 cells.
item_encoder::item_encoder(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_mask_((1u << lp) - 1), pb_mask_((1u << pb) - 1),
      cells_(literal_coders + (768u << (lc + lp)), 0x400)
{
}

void item_encoder::shift_low()
{
    // A later carry can still change the cached byte and a run of 0xFF after it, so they wait
    // until the next byte is not 0xFF or the carry has come. Cache 0x12 with one pending 0xFF and
    // a carry leaves as 0x13, 0x00.
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const auto carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t pending = cache_;
        do {
            bytes_.push_back(static_cast<uint8_t>(pending + carry));
            pending = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFF) << 8;
}

void item_encoder::normalize()
{
    // The range is kept from before the shift, because a decoder that refills just before its next
    // bit has not yet read the last shifted byte; bytes_read subtracts it.
    last_range_ = range_;
    last_normalized_ = range_ < (1u << 24);
    if (last_normalized_) {
        range_ <<= 8;
        shift_low();
        ++shifts_;
    }
}

void item_encoder::bit(uint32_t& cell, uint32_t value)
{
    // The cell is the chance of a 0 out of 0x800. It stays within 31 to 2017, so neither part is
    // empty and one byte shift always restores the range. From 0x400, a 0 moves it to 0x420 and a
    // 1 to 0x3E0.
    const uint32_t bound = (range_ >> 11) * cell;
    if (value == 0) {
        range_ = bound;
        cell += (0x800 - cell) >> 5;
    } else {
        low_ += bound;
        range_ -= bound;
        cell -= cell >> 5;
    }
    normalize();
}

void item_encoder::tree(uint32_t* tree, uint32_t bits, uint32_t value)
{
    // The leading 1 in m marks the depth, so each prefix has its own cell: 5 in three bits uses
    // cells 1, 3 and 6.
    uint32_t m = 1;
    for (uint32_t i = bits; i-- > 0;) {
        const uint32_t b = (value >> i) & 1;
        bit(tree[m], b);
        m = 2 * m + b;
    }
}

void item_encoder::reverse_tree(uint32_t* tree, uint32_t bits, uint32_t value)
{
    // Lowest bit first: 6 in three bits uses cells 1, 2 and 5.
    uint32_t m = 1;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t b = (value >> i) & 1;
        bit(tree[m], b);
        m = 2 * m + b;
    }
}

void item_encoder::direct(uint32_t value, uint32_t bits)
{
    for (uint32_t i = bits; i-- > 0;) {
        range_ >>= 1;
        if ((value >> i) & 1)
            low_ += range_;
        normalize();
    }
}

void item_encoder::literal(uint8_t byte)
{
    const uint32_t pos = static_cast<uint32_t>(out_.size());
    bit(cells_[is_match + state_ * 16 + pos_state()], 0);
    const uint32_t prev = out_.empty() ? 0 : out_.back();
    uint32_t* coder =
        &cells_[literal_coders + 768 * (((pos & lp_mask_) << lc_) + (prev >> (8 - lc_)))];
    if (state_ < 7) {
        tree(coder, 8, byte);
    } else {
        // After a copy, the byte at rep0 helps to predict this one. Its bits pick the cells up to
        // and including the first differing bit; the rest use the plain tree. For 0x61 against
        // 0x41 the lowest five bits are plain.
        const uint32_t match_byte = pos >= reps_[0] ? out_[pos - reps_[0]] : 0;
        uint32_t m = 1;
        bool agree = true;
        for (int i = 7; i >= 0; --i) {
            const uint32_t b = (byte >> i) & 1;
            const uint32_t mb = (match_byte >> i) & 1;
            bit(coder[agree ? 0x100 + mb * 0x100 + m : m], b);
            agree = agree && b == mb;
            m = 2 * m + b;
        }
    }
    out_.push_back(byte);
    state_ = after_literal[state_];
}

void item_encoder::literals(const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes)
        literal(b);
}

void item_encoder::length(uint32_t coder, uint32_t len)
{
    uint32_t* c = &cells_[coder];
    // Lengths 2 to 9, 10 to 17 and 18 to 273 use separate trees; 20 is coded as 2 in the last one.
    const uint32_t symbol = len - 2;
    if (symbol < 8) {
        bit(c[0], 0);
        tree(c + 2 + 8 * pos_state(), 3, symbol);
    } else if (symbol < 16) {
        bit(c[0], 1);
        bit(c[1], 0);
        tree(c + 130 + 8 * pos_state(), 3, symbol - 8);
    } else {
        bit(c[0], 1);
        bit(c[1], 1);
        tree(c + 258, 8, symbol - 16);
    }
}

void item_encoder::copy(uint32_t len)
{
    if (out_.size() < reps_[0])
        return; // a decoder refuses this item; nothing to model
    // Byte by byte, so a copy may read what it has just written: "ab" with rep0 = 1 and len 3
    // becomes "abbbb".
    for (uint32_t i = 0; i < len; ++i)
        out_.push_back(out_[out_.size() - reps_[0]]);
}

void item_encoder::match(uint32_t distance, uint32_t len)
{
    bit(cells_[is_match + state_ * 16 + pos_state()], 1);
    bit(cells_[is_rep + state_], 0);
    length(match_len_coder, len);
    const uint32_t symbol = len - 2;
    const uint32_t len_state = symbol < 3 ? symbol : 3;
    uint32_t slot;
    if (distance < 4) {
        slot = distance;
    } else {
        // The slot holds the top two bits and their position: distance 10 (1010 in binary) has top
        // 3 and next bit 0, so slot 6, base 8 and footer 2.
        const uint32_t top = 31 - static_cast<uint32_t>(std::countl_zero(distance));
        slot = 2 * top + ((distance >> (top - 1)) & 1);
    }
    tree(&cells_[slot_trees + 64 * len_state], 6, slot);
    if (slot >= 4) {
        const uint32_t footer_bits = (slot >> 1) - 1;
        const uint32_t base = (2 | (slot & 1)) << footer_bits;
        const uint32_t footer = distance - base;
        if (slot < 14) {
            reverse_tree(&cells_[687 + base - slot], footer_bits, footer);
        } else {
            // Distance 1000 is slot 19 with base 768 and footer 232: 14 goes out as four direct
            // bits, then 8 through the align tree.
            direct(footer >> 4, footer_bits - 4);
            reverse_tree(&cells_[align_tree], 4, footer & 15);
        }
    }
    reps_ = {distance + 1, reps_[0], reps_[1], reps_[2]};
    state_ = after(state_, 7, 10);
    // Distance 0xFFFFFFFF wraps to 0 here, which marks the end and copies nothing.
    if (reps_[0] != 0)
        copy(len);
}

void item_encoder::end_marker()
{
    match(0xFFFFFFFF, 2);
}

void item_encoder::short_rep()
{
    bit(cells_[is_match + state_ * 16 + pos_state()], 1);
    bit(cells_[is_rep + state_], 1);
    bit(cells_[rep_g0 + state_], 0);
    bit(cells_[rep0_long + state_ * 16 + pos_state()], 0);
    state_ = after(state_, 9, 11);
    copy(1);
}

void item_encoder::long_rep(uint32_t index, uint32_t len)
{
    bit(cells_[is_match + state_ * 16 + pos_state()], 1);
    bit(cells_[is_rep + state_], 1);
    bit(cells_[rep_g0 + state_], index != 0);
    if (index == 0) {
        bit(cells_[rep0_long + state_ * 16 + pos_state()], 1);
    } else {
        bit(cells_[rep_g1 + state_], index != 1);
        if (index != 1)
            bit(cells_[rep_g2 + state_], index != 2);
    }
    const uint32_t chosen = reps_[index];
    // Index 2 turns a, b, c, d into c, a, b, d.
    for (uint32_t i = index; i > 0; --i)
        reps_[i] = reps_[i - 1];
    reps_[0] = chosen;
    length(rep_len_coder, len);
    state_ = after(state_, 8, 11);
    copy(len);
}

std::vector<uint8_t> item_encoder::finish()
{
    // Five shifts empty the cached byte and the four bytes of low_. They change the encoder, so
    // call this once.
    for (int i = 0; i < 5; ++i)
        shift_low();
    return bytes_;
}
