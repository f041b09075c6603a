#pragma once
// Numbers as the host tools read them from a command line: one strict form
// for every option, so the tools take and refuse the same texts.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace selvark::numbers {

// Which digits a text may have.
enum class Digits : std::uint8_t {
    decimal_or_hex, // decimal, or hexadecimal after 0x: counts and sizes
    hex,            // hexadecimal, 0x optional: addresses and register values
    decimal,        // decimal only
};

// The value of text, or nothing unless it is one or more digits of its form
// and at most max: no blanks, no sign, no other characters, no empty text.
std::optional<std::uint64_t> parse(std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                   Digits digits = Digits::decimal_or_hex);

} // namespace selvark::numbers
