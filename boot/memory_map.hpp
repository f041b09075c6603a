#pragma once
// The loader's memory map. Every address here is worked out by the link
// (loader.ld) from the packed stream's real size; the code never writes one
// as a literal.
#include <stdint.h>

extern "C" {
// Where the loader is linked to run; the kernel must end at or below it.
extern uint8_t link_base[];
// The packed stream inside the image, header included; packed_end is the
// image's end.
extern const uint8_t packed_start[];
extern const uint8_t packed_end[];
// End of the self-copy (image plus reserve); the zeroed area starts there.
extern uint8_t copy_limit[];
extern uint8_t bss_base[];
extern uint8_t bss_limit[];
// 8 KiB stack below stack_top; the probability cells start at stack_top.
extern uint8_t stack_top[];
extern uint32_t prob_area[];
// Where the kernel is unpacked to and entered.
extern uint8_t kernel_load_area[];

// The zeroed area: eight 32-bit words from bss_base, in this order.
extern uint32_t stream_remaining;
extern const uint8_t* stream_cursor;
extern uint32_t lc;
extern uint32_t lp;
extern uint32_t pb;
extern uint32_t* prob_base;
extern uint32_t unpacked_size;
extern uint32_t kernel_load_addr;
}

// Console UART registers (kseg1, uncached): every access is one 32-bit load or store.
extern "C" {
extern volatile uint32_t uart_thr;
extern volatile uint32_t uart_lsr;
}
