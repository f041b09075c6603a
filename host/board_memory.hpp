#pragma once
// The board's memory as the host tools see it: where RAM starts, where the
// kernel and the loader go, and how much RAM the board is taken to have.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace selvark::memory {

inline constexpr std::uint32_t ram_base = 0x80000000;
inline constexpr std::uint32_t kernel_load_area = 0x80001000;
inline constexpr std::uint32_t link_base = 0x82000000;
// The kernel must end at or below the loader's link base.
inline constexpr std::uint32_t kernel_room = link_base - kernel_load_area;
inline constexpr std::uint32_t page_size = 0x1000;
// The simulated board's RAM, and what a build is checked against unless told otherwise.
inline constexpr std::uint32_t default_ram_size = 64u << 20;
// RAM is reached through kseg0 and must stay clear of the console UART's
// page, physical 0x1E000000 (0xBE000000 through kseg1).
inline constexpr std::uint32_t max_ram_size = 0x1E000000;
// The loader runs from link_base and needs RAM above it for its image, its
// 512 KiB copy reserve, its stack and its probability cells: 1 MiB above it
// holds them for a small kernel (the demo's with room to spare). The build
// checks each image against the RAM it is given.
inline constexpr std::uint32_t min_ram_size = link_base - ram_base + (1u << 20);

// A byte count written as decimal, 0x-prefixed hex, or a decimal number of
// MiB ("128MiB"); nothing if the text is not one or does not fit 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text);

// Why size cannot be the board's RAM size (one line), or empty if it can.
std::string ram_size_problem(std::uint64_t size);

// The value of a --ram-size option, or nothing with *problem set to a line
// that says what is wrong with it.
std::optional<std::uint32_t> parse_ram_size(std::string_view text, std::string* problem);

} // namespace selvark::memory
