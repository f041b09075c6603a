#include "board_memory.hpp"

#include <charconv>

namespace selvark::memory {

std::optional<std::uint64_t> parse_size(std::string_view text)
{
    int base = 10;
    unsigned shift = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    } else if (text.ends_with("MiB")) {
        text.remove_suffix(3);
        shift = 20;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > (~std::uint64_t{0} >> shift))
        return std::nullopt;
    return value << shift;
}

std::string ram_size_problem(std::uint64_t size)
{
    if (size % page_size != 0 || size < min_ram_size || size > max_ram_size)
        return "the RAM size must be a multiple of 4096 bytes from " + std::to_string(min_ram_size) +
               " (33 MiB: the loader at 0x82000000 and 1 MiB above it) to " + std::to_string(max_ram_size) +
               " (480 MiB, RAM clear of the UART), not " + std::to_string(size);
    return {};
}

std::optional<std::uint32_t> parse_ram_size(std::string_view text, std::string* problem)
{
    const auto size = parse_size(text);
    if (!size) {
        *problem = "--ram-size takes a byte count (decimal, 0x hex or NMiB), not '" + std::string(text) + "'";
        return std::nullopt;
    }
    if (std::string why = ram_size_problem(*size); !why.empty()) {
        *problem = "--ram-size: " + why;
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*size);
}

} // namespace selvark::memory
