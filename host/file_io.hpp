#pragma once
// Whole-file reads and writes for host tools; errors name the file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

namespace selvark {

// More than any file the host tools read need hold: an image, a linked loader.
inline constexpr std::size_t default_read_limit = 64u << 20;

// The file holds more than the reader was willing to take.
struct FileTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads at most limit + 1 bytes, so a device or a FIFO that never ends
// cannot use up memory. Throws FileTooLarge "PATH is larger than LIMIT
// bytes" past the limit, and std::runtime_error "cannot read PATH: reason".
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::size_t limit = default_read_limit);
// Throws std::runtime_error "cannot write PATH: reason".
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

} // namespace selvark
