#pragma once
// What the console needs from the machine. The loader defines these in
// uart_registers.cpp and spin.S; the host tests link doubles in their place.
#include <stdint.h>

extern "C" {
// One 32-bit load of the line status register.
uint32_t uart_lsr_load();
// One 32-bit store to the transmit holding register.
void uart_thr_store(uint32_t word);
// Stops for good: the end of the formatting engine's fatal message.
[[noreturn]] void console_spin();
}
