// The only place the console touches the UART: one volatile 32-bit access
// each, through kseg1 so nothing is cached or merged.
#include "memory_map.hpp"
#include "platform.hpp"

extern "C" uint32_t uart_lsr_load()
{
    return uart_lsr;
}

extern "C" void uart_thr_store(uint32_t word)
{
    uart_thr = word;
}
