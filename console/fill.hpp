#pragma once
#include <stdint.h>

// Writes c at buffer[from] up to, not including, buffer[end].
inline void fill_bytes(char* buffer, int32_t from, int32_t end, char c)
{
    for (int32_t i = from; i < end; ++i) {
        buffer[i] = c;
    }
}
