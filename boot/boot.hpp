#pragma once
// The boot sequence and the processor services it needs.
#include <stdint.h>

extern "C" {
// The boot sequence proper, called by run_loader: messages, unpacking and
// the kernel's write-back. Returns the kernel's entry address; halts on any
// failure.
uint32_t boot_sequence();

// For every 32-byte line holding a byte of [start, end), ascending: write the
// D-cache line back and invalidate it, then invalidate the I-cache line.
// An empty range touches nothing; no barrier follows.
void sync_caches(uint32_t start, uint32_t end);

// Prints the halt message and spins forever.
[[noreturn]] void halt_system();
}
