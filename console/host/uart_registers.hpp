#pragma once
// On the host the UART registers are a test double that records every
// access and answers line-status loads from a script.
#include <stdint.h>

extern "C" {
uint32_t uart_lsr_load();
void uart_thr_store(uint32_t word);
}
