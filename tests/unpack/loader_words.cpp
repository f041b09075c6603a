// Host stand-ins for the loader's zeroed-area words.
#include "memory_map.hpp"

extern "C" {
uint32_t stream_remaining;
const uint8_t* stream_cursor;
uint32_t lc;
uint32_t lp;
uint32_t pb;
uint32_t* prob_base;
uint32_t unpacked_size;
uint32_t kernel_load_addr;
}
