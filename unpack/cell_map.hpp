#pragma once
// Where the decoder's probability cells lie, in 32-bit cells from the first
// one, and how many an image needs: the decoder indexes by this map, and the
// image builder counts with it where the cells end.
#include <stdint.h>

namespace cell {
constexpr uint32_t is_match = 0;      // state * 16 + pos_state
constexpr uint32_t is_rep = 192;      // state
constexpr uint32_t rep_g0 = 204;      // state
constexpr uint32_t rep_g1 = 216;      // state
constexpr uint32_t rep_g2 = 228;      // state
constexpr uint32_t rep0_long = 240;   // state * 16 + pos_state
constexpr uint32_t slot_trees = 432;  // 6-bit tree per len_state, 64 apart
constexpr uint32_t special_dist = 687; // tree of slot s lies at this + base - s
constexpr uint32_t align_tree = 802;  // 4-bit reverse tree
constexpr uint32_t match_len_coder = 818;
constexpr uint32_t rep_len_coder = 1332;
constexpr uint32_t literal_coders = 1846; // 768 cells per literal context

// Within a length coder.
constexpr uint32_t len_choice_2 = 1;
constexpr uint32_t len_low_trees = 2;   // 8 cells per pos_state
constexpr uint32_t len_mid_trees = 130; // 8 cells per pos_state
constexpr uint32_t len_high_tree = 258;
constexpr uint32_t len_coder_size = 514;
constexpr uint32_t literal_coder_size = 0x300;

static_assert(is_rep == is_match + 12 * 16);
static_assert(rep0_long == rep_g2 + 12);
static_assert(slot_trees == rep0_long + 12 * 16);
// The slot 4 tree lies on the last slot-tree cell; the slot 13 tree ends
// right below the align tree.
static_assert(special_dist + 4 - 4 == slot_trees + 4 * 64 - 1);
static_assert(special_dist + 96 - 13 + 31 == align_tree - 1);
static_assert(match_len_coder == align_tree + 16);
static_assert(rep_len_coder == match_len_coder + len_coder_size);
static_assert(literal_coders == rep_len_coder + len_coder_size);
} // namespace cell

constexpr uint32_t cell_count(uint32_t lc, uint32_t lp)
{
    return cell::literal_coders + (cell::literal_coder_size << (lc + lp));
}
static_assert(cell_count(0, 0) == 2614);
static_assert(cell_count(1, 2) == 7990);
static_assert(cell_count(8, 4) == 3147574);
