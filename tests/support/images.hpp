#pragma once
// Builds loader images for tests with the real image builder.
#include "run_command.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace selvark::test {

// A folder under the system's temporary folder, unique to this process and
// name, emptied first.
std::filesystem::path scratch_dir(const std::string& name);
// The same, named prefix plus the running test's name.
std::filesystem::path test_scratch_dir(const std::string& prefix);

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// Runs the image builder with args plus --out dir and says how it went.
CommandResult run_builder(std::vector<std::string> args, const std::filesystem::path& dir);

// The same, failing the test (and returning false) if it refuses. The image
// is dir/loader.elf.
bool build_image(const std::filesystem::path& dir, std::vector<std::string> args);

// A stream packed elsewhere, embedded unchecked.
bool build_image_from_stream(const std::filesystem::path& dir, const std::vector<std::uint8_t>& stream);

}  // namespace selvark::test
