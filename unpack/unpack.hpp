#pragma once
// The unpacker's entry points, called in this order by the boot sequence:
// stream_init, read_stream_header, parse_lzma_props, then lzma_unpack.
// All of them work on the zeroed-area words of memory_map.hpp.
#include <stdint.h>

enum unpack_outcome : uint32_t {
    UNPACK_OK = 0,
    UNPACK_DATA_ERROR = 1,
};

// Puts the cursor on the first header byte of the packed stream.
void stream_init();

// Takes the byte under the cursor; the caller makes sure one is left.
uint32_t next_stream_byte();

// Takes the 13 header bytes, stores unpacked_size and returns the
// properties byte untested.
uint32_t read_stream_header();

// Splits the properties byte into lc, lp and pb; refuses 225 and above
// without writing anything.
bool parse_lzma_props(uint8_t props);

// Sets prob_base and every cell of prob_area to one half.
void init_probabilities();

// Unpacks the range-coded data behind the header into the kernel load area.
unpack_outcome lzma_unpack();
