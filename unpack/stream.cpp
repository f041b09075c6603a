// The packed stream's cursor and its 13-byte header.
#include "unpack.hpp"

#include "memory_map.hpp"

namespace {
constexpr uint32_t header_size = 13;
constexpr uint32_t props_limit = 225; // 9 * 5 * 5 combinations of lc, lp, pb
}

void stream_init()
{
    stream_cursor = packed_start;
    stream_remaining = static_cast<uint32_t>(packed_end - packed_start);
}

uint32_t next_stream_byte()
{
    const uint32_t byte = *stream_cursor;
    ++stream_cursor;
    // Cursor and count move together, so their sum stays at packed_end, which lzma_unpack passes
    // on as the end of its input.
    --stream_remaining;
    return byte;
}

uint32_t read_stream_header()
{
    uint32_t props = 0;
    uint32_t size = 0;
    // Bytes 1 to 4 and 9 to 12 are taken but not kept, so that the cursor ends on the first byte
    // behind the header.
    for (uint32_t i = 0; i < header_size; ++i) {
        const uint32_t byte = next_stream_byte();
        if (i == 0)
            props = byte;
        else if (i >= 5 && i <= 8)
            size |= byte << (8 * (i - 5));
    }
    unpacked_size = size;
    return props;
}

bool parse_lzma_props(uint8_t props)
{
    if (props >= props_limit)
        return false;
    // Repeated subtraction, no division: at most four steps of each.
    uint32_t rest = props;
    uint32_t split_pb = 0;
    // The byte is (pb * 5 + lp) * 9 + lc: 93 loses 45 twice, leaving 3, so pb is 2, lp 0 and lc 3.
    while (rest >= 45) {
        rest -= 45;
        ++split_pb;
    }
    uint32_t split_lp = 0;
    while (rest >= 9) {
        rest -= 9;
        ++split_lp;
    }
    pb = split_pb;
    lp = split_lp;
    lc = rest;
    return true;
}
