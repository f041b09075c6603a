/*
 * Turns the text of a RAM size option into a checked 32-bit byte count. The text is parsed first
 * and the number is then checked against the board's limits, so a malformed text and an unusable
 * size give different messages.
 */
#include "board_memory.hpp"

#include "numbers.hpp"

#include <limits>

namespace selvark::memory {

std::optional<std::uint64_t> parse_size(std::string_view text)
{
    constexpr std::string_view mib = "MiB";
    constexpr unsigned mib_shift = 20;
    if (!text.ends_with(mib))
        return numbers::parse(text);
    text.remove_suffix(mib.size());
    // The limit, 2^44 - 1, is the largest count that survives the shift by 20 below. "64MiB" gives
    // 64 << 20 = 67108864.
    const auto count = numbers::parse(text, std::numeric_limits<std::uint64_t>::max() >> mib_shift,
                                      numbers::Digits::decimal);
    if (!count)
        return std::nullopt;
    return *count << mib_shift;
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
    // The cast loses nothing, as the check above caps the size at 0x1E000000.
    return static_cast<std::uint32_t>(*size);
}

} // namespace selvark::memory
