#include "console.hpp"
#include "fill.hpp"

namespace {

char digit_character(uint32_t digit, uint32_t upper_case)
{
    if (digit < 10) {
        return static_cast<char>('0' + digit);
    }
    return static_cast<char>((upper_case != 0 ? 'A' : 'a') + (digit - 10));
}

void reverse_bytes(char* buffer, int32_t length)
{
    for (int32_t low = 0, high = length - 1; low < high; ++low, --high) {
        const char byte = buffer[low];
        buffer[low] = buffer[high];
        buffer[high] = byte;
    }
}

}  // namespace

extern "C" uint32_t format_number(char* buffer, uint32_t value, uint32_t base,
                                  uint32_t negative, int32_t width,
                                  uint32_t left_adjust, uint32_t pad,
                                  uint32_t upper_case)
{
    // Digits and sign never exceed 33 bytes, so only the width can overflow
    // the buffer; refuse before writing anything.
    if (width > piece_buffer_size) {
        return static_cast<uint32_t>(width);
    }

    // Least significant digit first; one reversal puts the text in order.
    int32_t n = 0;
    do {
        // Quotient and remainder come from the same division.
        buffer[n++] = digit_character(value % base, upper_case);
        value /= base;
    } while (value != 0);
    if (negative != 0) {
        buffer[n++] = '-';
    }

    const int32_t total = n < width ? width : n;
    const char pad_character = static_cast<char>(pad);
    if (left_adjust != 0) {
        fill_bytes(buffer, n, total, ' ');
        reverse_bytes(buffer, n);
    } else if (negative != 0 && pad_character == '0') {
        // Zeros go between sign and digits: overwrite the sign, put it last.
        fill_bytes(buffer, n - 1, total - 1, '0');
        buffer[total - 1] = '-';
        reverse_bytes(buffer, total);
    } else {
        fill_bytes(buffer, n, total, pad_character);
        reverse_bytes(buffer, total);
    }
    return static_cast<uint32_t>(total);
}
