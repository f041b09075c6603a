#include "console.hpp"

extern "C" void console_emit(uint32_t, const char* piece, int32_t length)
{
    // The engine closes every text with a one-byte NUL piece; it is not text.
    if (length == 1 && piece[0] == '\0') {
        return;
    }
    for (int32_t i = 0; i < length; ++i) {
        uart_tx_byte(static_cast<signed char>(piece[i]));
        if (piece[i] == '\n') {
            uart_tx_byte('\r');
        }
    }
}
