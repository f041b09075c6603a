#pragma once
// The normalisation's test, range >= 2^24, as a host processor does it best:
// one compare with an immediate, where a shift would cost a copy of range.
#include <stdint.h>

[[gnu::always_inline]] inline bool range_has_top_byte(uint32_t range)
{
    return range >= (1u << 24);
}
