/*
 * Codes a caller's choice of LZMA items into a stream and keeps the bytes they unpack to. An item
 * method codes its flags, length and distance through bit, tree, reverse_tree and direct, which
 * narrow low_ and range_ and pass settled bytes to coded_ by way of shift_low. It then updates
 * state_ and grows out_. Both pick the cells, so they change only after the flags are coded, or a
 * decoder would look in other cells. finish comes once, after the last item, since it flushes the
 * coder.
 */
#include "item_stream.hpp"

#include <algorithm>
#include <stdexcept>

namespace selvark::test {
namespace {

constexpr std::uint16_t half = 0x400;
constexpr unsigned literal_state_limit = 7; // states below: the last item was a literal

// After a match (state 7) a run of literals goes 4, 1, 0. Each result is below
// literal_state_limit.
unsigned after_literal(unsigned state) { return state < 4 ? 0 : state < 10 ? state - 3 : state - 6; }

// Twice the index of the top set bit, plus the bit below it: 100 is binary 1100100, so top is 6
// and the slot 13.
unsigned slot_of(std::uint32_t distance0)
{
    // Keeps zero from the loop below, which needs a set bit to stop at.
    if (distance0 < 4)
        return distance0;
    unsigned top = 31;
    while ((distance0 >> top) == 0)
        --top;
    return 2 * top + ((distance0 >> (top - 1)) & 1);
}

} // namespace

ItemStream::ItemStream(lzma_settings settings)
    : settings_(settings), literals_(std::size_t{0x300} << (settings.lc + settings.lp), half)
{
    for (auto* cells : {&is_match_, &rep0_long_})
        cells->fill(half);
    for (auto* cells : {&is_rep_, &rep_g0_, &rep_g1_, &rep_g2_})
        cells->fill(half);
    for (auto& slot_tree : slots_)
        slot_tree.fill(half);
    special_.fill(half);
    align_.fill(half);
    match_len_.fill(half);
    rep_len_.fill(half);
}

// Moves the top byte of low_ out. A later carry can still change it, so cache_ holds the last byte
// below 0xFF and cache_size_ counts it with the 0xFF bytes behind it. With cache_ 0x12,
// cache_size_ 3 and a carry, 13 00 00 is written.
void ItemStream::shift_low()
{
    if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const auto carry = static_cast<std::uint8_t>(low_ >> 32);
        std::uint8_t pending = cache_;
        do {
            coded_.push_back(static_cast<std::uint8_t>(pending + carry));
            pending = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<std::uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFF) << 8;
}

// The cell is the chance of a 0 in units of 1/0x800, and a 0 takes the lower part of the range.
// Each bit moves it by 1/32 of the way: from 0x400 a 0 leads to 0x420, a 1 to 0x3E0.
void ItemStream::bit(Cell& cell, unsigned value)
{
    const std::uint32_t bound = (range_ >> 11) * cell;
    if (value == 0) {
        range_ = bound;
        cell = static_cast<Cell>(cell + ((0x800 - cell) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        cell = static_cast<Cell>(cell - (cell >> 5));
    }
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
    }
}

void ItemStream::direct(std::uint32_t value, unsigned count)
{
    while (count-- > 0) {
        range_ >>= 1;
        if ((value >> count) & 1)
            low_ += range_;
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
}

// The leading 1 in node gives each prefix its own cell: 5 in three bits uses cells 1, 3 and 6.
void ItemStream::tree(Cell* cells, std::uint32_t value, unsigned count)
{
    std::uint32_t node = 1;
    while (count-- > 0) {
        const unsigned b = (value >> count) & 1;
        bit(cells[node], b);
        node = node * 2 + b;
    }
}

void ItemStream::reverse_tree(Cell* cells, std::uint32_t value, unsigned count)
{
    std::uint32_t node = 1;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned b = (value >> i) & 1;
        bit(cells[node], b);
        node = node * 2 + b;
    }
}

// Lengths 2..9 and 10..17 have a tree per position state, longer ones share one: 20 is symbol 18,
// coded as 2 in the high tree.
void ItemStream::encode_length(Cell* coder, std::uint32_t length)
{
    if (length < 2 || length > 273)
        throw std::invalid_argument("match length out of 2..273");
    const std::uint32_t symbol = length - 2;
    if (symbol < 8) {
        bit(coder[0], 0);
        tree(coder + 2 + 8 * pos_state(), symbol, 3);
    } else if (symbol < 16) {
        bit(coder[0], 1);
        bit(coder[1], 0);
        tree(coder + 130 + 8 * pos_state(), symbol - 8, 3);
    } else {
        bit(coder[0], 1);
        bit(coder[1], 1);
        tree(coder + 258, symbol - 16, 8);
    }
}

void ItemStream::copy(std::uint32_t distance, std::uint32_t length)
{
    if (distance == 0 || distance > out_.size())
        throw std::invalid_argument("distance beyond the bytes written");
    // Byte by byte, as source and target may overlap: distance 1 and length 5 repeat the last byte
    // five times.
    for (std::uint32_t i = 0; i < length; ++i)
        out_.push_back(out_[out_.size() - distance]);
}

void ItemStream::literal(std::uint8_t byte)
{
    const std::uint32_t previous = out_.empty() ? 0 : out_.back();
    const std::uint32_t context = ((static_cast<std::uint32_t>(out_.size()) & ((1u << settings_.lp) - 1))
                                   << settings_.lc) + (previous >> (8 - settings_.lc));
    Cell* const coder = literals_.data() + 0x300 * context;
    bit(is_match_[state_ * 16 + pos_state()], 0);
    // After a match the bits follow the byte at the last distance while they agree with it.
    bool matching = state_ >= literal_state_limit;
    const std::uint32_t match_byte = matching ? out_[out_.size() - reps_[0]] : 0;
    std::uint32_t node = 1;
    for (int i = 7; i >= 0; --i) {
        const unsigned b = (byte >> i) & 1;
        if (matching) {
            const unsigned match_bit = (match_byte >> i) & 1;
            // Cells from 0x100 serve a match bit of 0, those from 0x200 a match bit of 1.
            bit(coder[0x100 + (match_bit << 8) + node], b);
            matching = b == match_bit;
        } else {
            bit(coder[node], b);
        }
        node = node * 2 + b;
    }
    state_ = after_literal(state_);
    out_.push_back(byte);
}

void ItemStream::match(std::uint32_t distance, std::uint32_t length)
{
    bit(is_match_[state_ * 16 + pos_state()], 1);
    bit(is_rep_[state_], 0);
    encode_length(match_len_.data(), length);
    const std::uint32_t d = distance - 1;
    const unsigned slot = slot_of(d);
    tree(slots_[std::min(length - 2, 3u)].data(), slot, 6);
    if (slot >= 4) {
        const unsigned footer_bits = (slot >> 1) - 1;
        const std::uint32_t base = (2 | (slot & 1)) << footer_bits;
        const std::uint32_t reduced = d - base;
        if (slot < 14) {
            // Slots 4..13 share special_: slot 4 has base 4, so its node 1 falls on cell 0.
            reverse_tree(special_.data() + base - slot - 1, reduced, footer_bits);
        } else {
            // Distance 201 gives d 200, slot 15, base 192 and reduced 8: two direct bits of 0,
            // then 8 in the align tree.
            direct(reduced >> 4, footer_bits - 4);
            reverse_tree(align_.data(), reduced & 15, 4);
        }
    }
    reps_ = {distance, reps_[0], reps_[1], reps_[2]};
    state_ = state_ < literal_state_limit ? 7 : 10;
    copy(distance, length);
}

void ItemStream::short_rep()
{
    bit(is_match_[state_ * 16 + pos_state()], 1);
    bit(is_rep_[state_], 1);
    bit(rep_g0_[state_], 0);
    bit(rep0_long_[state_ * 16 + pos_state()], 0);
    state_ = state_ < literal_state_limit ? 9 : 11;
    copy(reps_[0], 1);
}

void ItemStream::rep(unsigned index, std::uint32_t length)
{
    bit(is_match_[state_ * 16 + pos_state()], 1);
    bit(is_rep_[state_], 1);
    if (index == 0) {
        bit(rep_g0_[state_], 0);
        bit(rep0_long_[state_ * 16 + pos_state()], 1);
    } else {
        bit(rep_g0_[state_], 1);
        bit(rep_g1_[state_], index == 1 ? 0 : 1);
        if (index > 1)
            bit(rep_g2_[state_], index == 2 ? 0 : 1);
    }
    encode_length(rep_len_.data(), length);
    const std::uint32_t distance = reps_[index];
    // Moves the chosen distance to the front: index 2 turns a, b, c, d into c, a, b, d.
    std::copy_backward(reps_.begin(), reps_.begin() + index, reps_.begin() + index + 1);
    reps_[0] = distance;
    state_ = state_ < literal_state_limit ? 8 : 11;
    copy(distance, length);
}

std::vector<std::uint8_t> ItemStream::finish()
{
    // Five shifts push out the held byte and the four bytes of low_.
    for (int i = 0; i < 5; ++i)
        shift_low();
    std::vector<std::uint8_t> stream = header(settings_, out_.size());
    // A dictionary as large as the output, or liblzma refuses the far distances.
    const auto dictionary = static_cast<std::uint32_t>(std::max<std::size_t>(out_.size(), 4096));
    for (int i = 0; i < 4; ++i)
        stream[1 + i] = static_cast<std::uint8_t>(dictionary >> (8 * i));
    stream.insert(stream.end(), coded_.begin(), coded_.end());
    return stream;
}

}  // namespace selvark::test
