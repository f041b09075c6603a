#include "numbers.hpp"

#include <charconv>

namespace selvark::numbers {
namespace {

bool has_hex_prefix(std::string_view text)
{
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

} // namespace

std::optional<std::uint64_t> parse(std::string_view text, std::uint64_t max, Digits digits)
{
    int base = digits == Digits::hex ? 16 : 10;
    if (digits != Digits::decimal && has_hex_prefix(text)) {
        text.remove_prefix(2);
        base = 16;
    }
    // from_chars takes no blank and, for an unsigned value, no sign; it must
    // take every character.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

} // namespace selvark::numbers
