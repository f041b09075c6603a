#pragma once
// Console output: every message of the loader goes out through
// console_printf. The lower layers are public for the tests and the
// simulated board.
#include <stdarg.h>
#include <stdint.h>

// The longest piece the formatting engine hands to the sink, and the size of
// the buffer its conversion pieces are built in.
inline constexpr int32_t piece_buffer_size = 256;

extern "C" {
// Prints one message. Every argument is one 32-bit slot: an integer, or a
// string's address for %s. Returns once the last byte has left the UART.
void console_printf(const char* format, ...);

// The formatting engine: one pass over format, one slot taken from args per
// conversion that needs one, every piece handed to console_emit.
void lp_Print(const char* format, va_list* args);

// Sends one piece byte by byte, a CR after every LF. The one-byte NUL piece
// and lengths of 0 or less send nothing; context is never read.
void console_emit(uint32_t context, const char* piece, int32_t length);

// Writes value in base (2..16) into buffer, padded to width, and returns the
// text's length. A width above piece_buffer_size writes nothing and returns
// the width. Flags count as set when non-zero; only pad's low byte counts.
uint32_t format_number(char* buffer, uint32_t value, uint32_t base,
                       uint32_t negative, int32_t width, uint32_t left_adjust,
                       uint32_t pad, uint32_t upper_case);

// Sends one byte (a sign-extended character) on the UART and returns once
// the transmitter is empty again.
void uart_tx_byte(int32_t character);
}
