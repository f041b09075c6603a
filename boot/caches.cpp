#include "boot.hpp"

namespace {

constexpr uint32_t cache_line = 32;

inline void write_back_data_line(uint32_t line)
{
    asm volatile("cache 0x15, 0(%0)" : : "r"(line) : "memory");
}

inline void invalidate_instruction_line(uint32_t line)
{
    asm volatile("cache 0x10, 0(%0)" : : "r"(line) : "memory");
}

}  // namespace

void sync_caches(uint32_t start, uint32_t end)
{
    if (start == end)
        return;
    // The last line is the one holding end - 1; counting to it, rather than
    // up to end, cannot run past the top of the address space.
    const uint32_t last = (end - 1) & ~(cache_line - 1);
    for (uint32_t line = start & ~(cache_line - 1);; line += cache_line) {
        write_back_data_line(line);
        invalidate_instruction_line(line);
        if (line == last)
            break;
    }
}
