#pragma once
// The LZMA decoding core: one loop over an input window into an output area
// that is its own dictionary. The loader inlines it into lzma_unpack with the
// link-time addresses; tests and benchmarks call it with ordinary buffers.
//
// Invariants: every range-decoder and model variable is a local; a primitive
// that lacks an input byte ends the run at once, so nothing of the failing
// item reaches the output; nothing is written at or past out + min(size, room).
#include <stdint.h>

#include "cell_map.hpp"
#include "range_top.hpp"
#include "unpack.hpp"

constexpr uint32_t cell_half = 0x400;

[[gnu::always_inline]] inline void fill_cells(uint32_t* cells, uint32_t count)
{
    for (uint32_t k = 0; k < count; ++k)
        cells[k] = cell_half;
}

// The range decoder's state, a local of one run that the helpers below share.
struct range_decoder {
    uint32_t range;
    uint32_t code;
    const uint8_t* in;
    const uint8_t* in_end;
};

constexpr uint32_t cell_bits = 11;
constexpr uint32_t cell_one = 1u << cell_bits;
constexpr uint32_t cell_move = 5;

// One step is always enough: no decision leaves the range below 2^17.
[[gnu::always_inline]] inline bool rc_normalize(range_decoder& rc)
{
    if (range_has_top_byte(rc.range)) [[likely]]
        return true;
    if (rc.in == rc.in_end) [[unlikely]]
        return false;
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
    return true;
}

// Tree walks carry the node as a byte offset from the tree's first cell
// (4 × the node's index), so no step scales an index.
[[gnu::always_inline]] inline uint32_t* cell_at(uint32_t* base, uint32_t byte_offset)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(base) + byte_offset);
}

constexpr uint32_t node_step = 4; // one cell, in bytes

// One decision on cell c, the range already normalised: true for a 0 (the
// range becomes bound), false for a 1 (range and code lose bound). The cell
// moves a 32nd of the way towards the bit decoded, so from one half it
// stays within 31..2017, and each outcome leaves at least 31 × (range >> 11)
// of the range: above 2^17.
[[gnu::always_inline]] inline bool rc_is_zero(range_decoder& rc, uint32_t* c)
{
    const uint32_t p = *c;
    const uint32_t bound = (rc.range >> cell_bits) * p;
    if (rc.code < bound) {
        rc.range = bound;
        *c = p + ((cell_one - p) >> cell_move);
        return true;
    }
    rc.range -= bound;
    rc.code -= bound;
    *c = p - (p >> cell_move);
    return false;
}

[[gnu::always_inline]] inline bool rc_bit(range_decoder& rc, uint32_t& cell, uint32_t& bit)
{
    if (!rc_normalize(rc))
        return false;
    bit = rc_is_zero(rc, &cell) ? 0 : 1;
    return true;
}

// Walks a bit tree, most significant bit first, from the node at byte offset
// node (the root, or where the matched walk stopped) until the node reaches
// end, the first leaf (node_step << n for a tree of n bits); node is left on
// the leaf. Every cell is read after the normalisation before it.
[[gnu::always_inline]] inline bool rc_tree(range_decoder& rc, uint32_t* tree, uint32_t& node,
                                           uint32_t end)
{
    uint32_t at = node;
    for (;;) {
        uint32_t* const c = cell_at(tree, at);
        if (!rc_normalize(rc))
            return false;
        if (rc_is_zero(rc, c)) {
            at += at;
            if (at >= end)
                break;
        } else {
            at += at + node_step;
            if (at >= end)
                break;
        }
    }
    node = at;
    return true;
}

// Reverse tree of `bits` bits, 1 to 5: the first bit decoded is the least
// significant; the bits are set into value, whose low `bits` bits are zero.
[[gnu::always_inline]] inline bool rc_reverse_tree(range_decoder& rc, uint32_t* tree,
                                                   uint32_t bits, uint32_t& value)
{
    uint32_t at = node_step;
    uint32_t mask = 1;
    const uint32_t end = 1u << bits;
    do {
        uint32_t* const c = cell_at(tree, at);
        if (!rc_normalize(rc))
            return false;
        if (rc_is_zero(rc, c)) {
            at += at;
        } else {
            at += at + node_step;
            value |= mask;
        }
        mask += mask;
    } while (mask != end);
    return true;
}

// Bits of probability one half, most significant first. The comparison is
// a full one, not a sign test: a damaged stream may leave code far above
// range. The bits are collected complemented and inverted once at the end.
[[gnu::always_inline]] inline bool rc_direct(range_decoder& rc, uint32_t bits, uint32_t& value)
{
    // A marker bit above them reaches the sign bit with the last one.
    uint32_t inverted = 1u << (31 - bits);
    do {
        inverted += inverted;
        if (!rc_normalize(rc))
            return false;
        rc.range >>= 1;
        const uint32_t zero = rc.code < rc.range;
        rc.code -= rc.range & (zero - 1);
        inverted += zero;
    } while (static_cast<int32_t>(inverted) >= 0);
    value = ~inverted & ((1u << bits) - 1);
    return true;
}

// Walks a literal coder along the match byte while the decoded bits agree
// with it; the plain walk takes over from the node reached at the first
// difference. follow holds the match bit under test at bit 10, 0x400 bytes:
// the distance from the coder's cells for a match bit of zero (+0x400 bytes)
// to those for a match bit of one (+0x800 bytes).
[[gnu::always_inline]] inline bool rc_matched_walk(range_decoder& rc, uint32_t* coder,
                                                   uint32_t match_byte, uint32_t& node)
{
    constexpr uint32_t half = 0x100 * node_step;
    uint32_t at = node;
    uint32_t follow = match_byte << 3;
    for (;;) {
        const uint32_t match_bit = follow & half;
        follow += follow;
        uint32_t* const c = cell_at(coder, half + match_bit + at);
        if (!rc_normalize(rc))
            return false;
        if (rc_is_zero(rc, c)) {
            at += at;
            // A mismatch (the match bit was one) or the eighth bit: either
            // sets the half's bit.
            if ((match_bit | at) >= half)
                break;
        } else {
            at += at + node_step;
            if (match_bit == 0 || at >= half)
                break;
        }
    }
    node = at;
    return true;
}

// The final range test: it reads nothing and ignores the code.
[[gnu::always_inline]] inline unpack_outcome rc_end_check(const range_decoder& rc)
{
    return !range_has_top_byte(rc.range) && rc.in == rc.in_end ? UNPACK_DATA_ERROR : UNPACK_OK;
}

// Length symbol 0..271 from a length coder.
[[gnu::always_inline]] inline bool decode_length(range_decoder& rc, uint32_t* coder,
                                                 uint32_t pos_state, uint32_t& symbol)
{
    uint32_t bit;
    if (!rc_bit(rc, coder[0], bit))
        return false;
    // The walk ends past the tree's last node, in bytes; the symbol is the
    // leaf's index less the tree's leaf count, plus the tree's first symbol.
    uint32_t* tree = coder + cell::len_low_trees + 8 * pos_state;
    uint32_t end = 8 * node_step;
    uint32_t first_less_leaves = 0u - 8;
    if (bit != 0) {
        if (!rc_bit(rc, coder[cell::len_choice_2], bit))
            return false;
        tree = coder + cell::len_mid_trees + 8 * pos_state;
        first_less_leaves = 8 - 8;
        if (bit != 0) {
            tree = coder + cell::len_high_tree;
            end = 256 * node_step;
            first_less_leaves = 16u - 256u;
        }
    }
    uint32_t node = node_step;
    if (!rc_tree(rc, tree, node, end))
        return false;
    symbol = node / node_step + first_less_leaves;
    return true;
}

// Distance of a simple match; 0xFFFFFFFF is the end marker.
[[gnu::always_inline]] inline bool decode_distance(range_decoder& rc, uint32_t* cells,
                                                   uint32_t* slot_tree, uint32_t& distance)
{
    uint32_t node = node_step;
    if (!rc_tree(rc, slot_tree, node, 64 * node_step))
        return false;
    const uint32_t slot = node / node_step - 64;
    if (slot < 4) {
        distance = slot;
        return true;
    }
    const uint32_t footer_bits = (slot >> 1) - 1;
    uint32_t dist = (2 | (slot & 1)) << footer_bits;
    uint32_t* tree;
    uint32_t tree_bits;
    if (slot < 14) {
        tree = cells + (cell::special_dist + dist - slot);
        tree_bits = footer_bits;
    } else {
        uint32_t direct;
        if (!rc_direct(rc, footer_bits - 4, direct))
            return false;
        dist += direct << 4;
        tree = cells + cell::align_tree;
        tree_bits = 4;
    }
    if (!rc_reverse_tree(rc, tree, tree_bits, dist))
        return false;
    distance = dist;
    return true;
}

// Decodes range-coded data [in, in_end) into out. size is the declared
// unpacked size, room the bytes available at out; cells must hold
// cell_count(lc, lp) cells set by fill_cells; lc <= 8, lp <= 4, pb <= 4 as
// parse_lzma_props gives them. out_pos tells how far the output got,
// whatever the outcome.
//
// With size above room, reaching the room is an error unless the very next
// item is the end marker: the rest of the kernel would not fit.
[[gnu::always_inline]] inline unpack_outcome lzma_decode(const uint8_t* in, const uint8_t* in_end,
                                                         uint8_t* out, uint32_t size, uint32_t room,
                                                         uint32_t* cells, uint32_t lc, uint32_t lp,
                                                         uint32_t pb, uint32_t& out_pos)
{
    out_pos = 0;
    range_decoder rc{0xFFFFFFFF, 0, in, in_end};
    // The first byte leaves the code word with the fifth shift, unexamined.
    for (uint32_t i = 0; i < 5; ++i) {
        if (rc.in == rc.in_end)
            return UNPACK_DATA_ERROR;
        rc.code = (rc.code << 8) | *rc.in++;
    }

    const uint32_t limit = size < room ? size : room;
    const uint32_t pb_mask = (1u << pb) - 1;
    const uint32_t context_shift = 8 - lc;
    const uint32_t context_mask = ((1u << (lc + lp)) - 1) << context_shift;
    uint32_t* const match_len = cells + cell::match_len_coder;
    uint32_t* const rep_len = cells + cell::rep_len_coder;
    uint32_t* const literals = cells + cell::literal_coders;
    // Distances are held plus one, so the end marker's all-ones wraps to 0.
    uint32_t rep0 = 1;
    // rep1..rep3, held plus one like rep0. Only simple matches and long reps
    // touch them; a long rep picks one by index.
    uint32_t older[3] = {1, 1, 1};
    // coder_state × 16, the state's row of is_match and rep0_long cells; the
    // transitions compare and step it by multiples of 16.
    uint32_t state_row = 0;
    uint32_t prev_byte = 0;
    uint32_t pos = 0;

    while (pos < size) {
        const uint32_t pos_state = pos & pb_mask;
        uint32_t bit;
        if (!rc_bit(rc, cells[cell::is_match + state_row + pos_state], bit))
            break;

        if (bit == 0) {
            if (pos == limit)
                break;
            // The context's lp low bits of pos and lc top bits of prev_byte,
            // taken with one mask and one shift.
            uint32_t* const coder =
                literals + cell::literal_coder_size * ((((pos << 8) | prev_byte) & context_mask) >>
                                                       context_shift);
            constexpr uint32_t byte_end = 0x100 * node_step;
            uint32_t node = node_step;
            if (state_row < 7 * 16) {
                // 3..6 step down by 3; 0..2 wrap around far above 3 and
                // become 0.
                const uint32_t down = state_row - 3 * 16;
                state_row = down < 4 * 16 ? down : 0;
            } else {
                state_row = state_row < 10 * 16 ? state_row - 3 * 16 : state_row - 6 * 16;
                if (!rc_matched_walk(rc, coder, out[pos - rep0], node))
                    break;
            }
            if (node < byte_end && !rc_tree(rc, coder, node, byte_end))
                break;
            prev_byte = node / node_step - 0x100;
            out[pos++] = static_cast<uint8_t>(prev_byte);
            continue;
        }

        const uint32_t coder_state = state_row / 16;
        if (!rc_bit(rc, cells[cell::is_rep + coder_state], bit))
            break;
        uint32_t* len_coder = rep_len;
        if (bit == 0) {
            older[2] = older[1];
            older[1] = older[0];
            older[0] = rep0;
            // Interim 0 or 3 tells a simple match from a long rep (8 or 11)
            // after the length.
            state_row = state_row < 7 * 16 ? 0 : 3 * 16;
            len_coder = match_len;
        } else {
            if (!rc_bit(rc, cells[cell::rep_g0 + coder_state], bit))
                break;
            if (bit == 0) {
                if (!rc_bit(rc, cells[cell::rep0_long + state_row + pos_state], bit))
                    break;
                if (bit == 0) {
                    if (pos == 0 || pos == limit)
                        break;
                    state_row = state_row < 7 * 16 ? 9 * 16 : 11 * 16;
                    prev_byte = out[pos - rep0];
                    out[pos] = static_cast<uint8_t>(prev_byte);
                    ++pos;
                    continue;
                }
            } else {
                uint32_t which = 0; // of older: rep1, rep2 or rep3
                if (!rc_bit(rc, cells[cell::rep_g1 + coder_state], bit))
                    break;
                if (bit != 0) {
                    if (!rc_bit(rc, cells[cell::rep_g2 + coder_state], bit))
                        break;
                    which = 1 + bit;
                }
                const uint32_t dist = older[which];
                for (; which != 0; --which)
                    older[which] = older[which - 1];
                older[0] = rep0;
                rep0 = dist;
            }
            state_row = state_row < 7 * 16 ? 8 * 16 : 11 * 16;
        }

        uint32_t symbol;
        if (!decode_length(rc, len_coder, pos_state, symbol))
            break;
        if (state_row < 4 * 16) {
            uint32_t dist;
            // The slot tree of len_state min(symbol, 3).
            uint32_t* slot_tree = cells + cell::slot_trees + 3 * 64;
            if (symbol < 3)
                slot_tree = cells + cell::slot_trees + 64 * symbol;
            if (!decode_distance(rc, cells, slot_tree, dist))
                break;
            rep0 = dist + 1;
            if (rep0 == 0) {
                out_pos = pos;
                return rc_end_check(rc);
            }
            state_row += 7 * 16;
        }

        if (pos < rep0)
            break;
        // A cut at the declared size is fine; one at the room is not. Either
        // way at least one byte is copied: with limit = size, pos < size.
        uint32_t len = symbol + 2;
        const uint32_t left = limit - pos;
        if (len > left) {
            if (limit != size)
                break;
            len = left;
        }
        // Byte by byte, ascending, four a round, each byte read after the one
        // before it is written: a short distance repeats what this copy has
        // just written.
        uint8_t* dst = out + pos;
        const uint8_t* src = dst - rep0;
        uint8_t* const copy_end = dst + len;
        pos += len;
        if (len & 1) {
            *dst++ = *src++;
        }
        if (len & 2) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst += 2;
            src += 2;
        }
        if (len > 3) {
            do {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
                dst[3] = src[3];
                dst += 4;
                src += 4;
            } while (dst != copy_end);
        }
        prev_byte = dst[-1];
    }

    // Every failure leaves the loop early, before pos reaches size.
    out_pos = pos;
    if (pos < size)
        return UNPACK_DATA_ERROR;
    return rc_end_check(rc);
}
