// The argument-less unpacker of the loader: the decoding core fed with the
// link-time memory map.
#include "lzma_decode.hpp"
#include "memory_map.hpp"
#include "unpack.hpp"

void init_probabilities()
{
    prob_base = prob_area;
    fill_cells(prob_area, cell_count(lc, lp));
}

unpack_outcome lzma_unpack()
{
    init_probabilities();
    const uint8_t* const in = stream_cursor;
    const uint32_t room = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(link_base) -
                                                reinterpret_cast<uintptr_t>(kernel_load_area));
    uint32_t out_pos = 0;
    return lzma_decode(in, in + stream_remaining, kernel_load_area, unpacked_size, room, prob_area,
                       lc, lp, pb, out_pos);
}
