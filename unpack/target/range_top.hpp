#pragma once
// The normalisation's test, range >= 2^24, as the loader's processor does it
// best: a compare needs 2^24 in a register of its own, while shifting the top
// byte out needs none, and the decoding loop is short of registers.
#include <stdint.h>

[[gnu::always_inline]] inline bool range_has_top_byte(uint32_t range)
{
    return (range >> 24) != 0;
}
