#pragma once
// Whole-file reads and writes for host tools; errors name the file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace selvark {

// Throws std::runtime_error "cannot read PATH: reason".
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
// Throws std::runtime_error "cannot write PATH: reason".
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

} // namespace selvark
