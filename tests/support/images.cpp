/*
 * Gives tests scratch folders and runs the real image builder as a separate command. A ready-made
 * stream is first written into the target folder, then takes the same path as any other build:
 * build_image() checks the status that run_builder() returns.
 */
#include "images.hpp"

#include "file_io.hpp"
#include "run_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>


namespace fs = std::filesystem;

namespace selvark::test {

fs::path scratch_dir(const std::string& name)
{
    // The process id keeps tests that run in parallel out of each other's folders.
    const fs::path dir = fs::temp_directory_path() / ("selvark-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

fs::path test_scratch_dir(const std::string& prefix)
{
    return scratch_dir(prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    write_file(path, bytes);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path)
{
    return read_file(path);
}

CommandResult run_builder(std::vector<std::string> args, const fs::path& dir)
{
    // The command runner takes the program as its first element, ahead of the caller's options.
    args.insert(args.begin(), SELVARK_BUILD_TOOL);
    args.push_back("--out");
    args.push_back(dir.string());
    return run_command(args);
}

bool build_image(const fs::path& dir, std::vector<std::string> args)
{
    const auto r = run_builder(std::move(args), dir);
    // EXPECT does not leave the function, so the caller gets false and can stop by itself.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

bool build_image_from_stream(const fs::path& dir, const std::vector<std::uint8_t>& stream)
{
    write_bytes(dir / "stream.lzma", stream);
    return build_image(dir, {"--kernel-lzma", (dir / "stream.lzma").string(), "--no-check"});
}

}  // namespace selvark::test
