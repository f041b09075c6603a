#pragma once
// The only place the console touches the UART: one volatile 32-bit access
// each, through kseg1 so nothing is cached or merged. Inline, so that
// uart_tx_byte needs no stack frame of its own.
#include "memory_map.hpp"

inline uint32_t uart_lsr_load()
{
    return uart_lsr;
}

inline void uart_thr_store(uint32_t word)
{
    uart_thr = word;
}
