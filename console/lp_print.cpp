#include "console.hpp"
#include "fill.hpp"
#include "literal_pool.hpp"
#include "platform.hpp"

namespace {

// A width stops growing once past this, so it can never wrap; any width
// above piece_buffer_size is refused by the conversion that uses it.
constexpr int32_t width_ceiling = piece_buffer_size;
constexpr uint32_t piece_limit = piece_buffer_size;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

uint32_t string_length(const char* text)
{
    uint32_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

[[noreturn]] void fatal()
{
    console_emit(0, lp_fatal_message,
                 static_cast<int32_t>(string_length(lp_fatal_message)));
    console_spin();
}

// The base of a number conversion, or 0 when c is none.
uint32_t number_base(char c)
{
    if (c == 'b') {
        return 2;
    }
    if (c == 'o' || c == 'O') {
        return 8;
    }
    if (c == 'd' || c == 'D' || c == 'u' || c == 'U') {
        return 10;
    }
    if (c == 'x' || c == 'X') {
        return 16;
    }
    return 0;
}

// Builds text (n bytes) padded with spaces to width in buffer and returns the
// piece's length; like format_number, writes nothing when it would not fit.
uint32_t build_padded(char* buffer, const char* text, uint32_t n,
                      int32_t width, bool left_adjust)
{
    const uint32_t minimum = static_cast<uint32_t>(width);  // never negative
    const uint32_t total = minimum > n ? minimum : n;
    if (total > piece_limit) {
        return total;
    }
    const int32_t length = static_cast<int32_t>(total);
    const int32_t fill = length - static_cast<int32_t>(n);
    char* const start = left_adjust ? buffer : buffer + fill;
    for (uint32_t i = 0; i < n; ++i) {
        start[i] = text[i];
    }
    if (left_adjust) {
        fill_bytes(buffer, static_cast<int32_t>(n), length, ' ');
    } else {
        fill_bytes(buffer, 0, fill, ' ');
    }
    return total;
}

}  // namespace

extern "C" void lp_Print(const char* format, va_list* args)
{
    char piece_buffer[piece_buffer_size];
    const char* p = format;
    for (;;) {
        const char* const run = p;
        while (*p != '%' && *p != '\0') {
            ++p;
        }
        const uint32_t run_length = static_cast<uint32_t>(p - run);
        if (run_length > piece_limit) {
            fatal();
        }
        console_emit(0, run, static_cast<int32_t>(run_length));
        if (*p == '\0') {
            console_emit(0, empty_piece, 1);
            return;
        }

        // What follows '%' comes in a fixed order (l, -, 0, width, .digits),
        // each looked for once where the previous ended: "%0-5d" converts '-'.
        ++p;
        if (*p == 'l') {
            ++p;
        }
        const bool left_adjust = *p == '-';
        if (left_adjust) {
            ++p;
        }
        const char pad = *p == '0' ? '0' : ' ';
        if (pad == '0') {
            ++p;
        }
        int32_t width = 0;
        for (; is_digit(*p); ++p) {
            if (width <= width_ceiling) {
                width = width * 10 + (*p - '0');
            }
        }
        if (*p == '.') {
            for (++p; is_digit(*p); ++p) {
            }
        }
        const char conversion = *p;
        if (conversion == '\0') {
            // The text ended after the '%': nothing is printed, and the next
            // scan finds an empty run at the NUL.
            continue;
        }
        ++p;

        // Every conversion yields a length first; one that does not fit the
        // buffer has written nothing and is refused before it is sent.
        const char* piece = piece_buffer;
        uint32_t length = 1;
        const uint32_t base = number_base(conversion);
        if (base != 0) {
            uint32_t value = va_arg(*args, uint32_t);
            uint32_t negative = 0;
            if ((conversion == 'd' || conversion == 'D') &&
                static_cast<int32_t>(value) < 0) {
                value = 0u - value;
                negative = 1;
            }
            length = format_number(piece_buffer, value, base, negative, width,
                                   left_adjust ? 1 : 0,
                                   static_cast<uint32_t>(pad),
                                   conversion == 'X' ? 1 : 0);
        } else if (conversion == 'c') {
            const char character = static_cast<char>(va_arg(*args, uint32_t));
            length = build_padded(piece_buffer, &character, 1, width, left_adjust);
        } else if (conversion == 's') {
            const char* const text = va_arg(*args, const char*);
            length = build_padded(piece_buffer, text, string_length(text), width,
                                  left_adjust);
        } else {
            // Unrecognised, '%' included: the byte itself, in place.
            piece = p - 1;
        }
        if (length > piece_limit) {
            fatal();
        }
        console_emit(0, piece, static_cast<int32_t>(length));
    }
}
