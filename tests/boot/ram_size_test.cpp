// The board's RAM size: the builder refuses an image whose probability cells
// end beyond it, and the board's command runs with the RAM it is given; both
// take the same size and refuse the same impossible ones.
#include "images.hpp"
#include "run_command.hpp"
#include "streams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using selvark::test::run_builder;
using selvark::test::run_command;

namespace {

class RamSize : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = selvark::test::test_scratch_dir("ram-");
    }
    void TearDown() override { fs::remove_all(dir); }

    // An lc 8, lp 4 stream (the largest cells) of size bytes that unpacks to
    // 1000 zero bytes: all-zero code decodes as literal zeros, so the loader
    // takes it and the rest is never read.
    fs::path stream_file(std::size_t size)
    {
        auto bytes = selvark::test::header(8 + 9 * 4, 1000);
        bytes.resize(size, 0);
        selvark::test::write_bytes(dir / "stream.lzma", bytes);
        return dir / "stream.lzma";
    }
    selvark::test::CommandResult build(std::size_t stream_size, const std::string& ram_size = {})
    {
        std::vector<std::string> args{"--kernel-lzma", stream_file(stream_size).string(), "--no-check"};
        if (!ram_size.empty())
            args.insert(args.end(), {"--ram-size", ram_size});
        return run_builder(args, dir);
    }

    fs::path dir;
};

std::uint64_t cells_end(const std::string& figures)
{
    const auto at = figures.find(" .. 0x", figures.find("cells end"));
    EXPECT_NE(at, std::string::npos) << figures;
    return at == std::string::npos ? 0 : std::stoull(figures.substr(at + 4), nullptr, 16);
}

TEST_F(RamSize, BuilderRefusesCellsBeyondTheRam)
{
    // About 22 MB of stream puts the cells past 64 MiB of RAM.
    constexpr std::size_t big = 22'000'000;
    const auto refused = build(big);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find((dir / "stream.lzma").string()), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("beyond the board's RAM end 0x84000000"), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    for (const char* name : {"loader.elf", "loader.bin", "loader-link.elf"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;

    const auto fits = build(big, "68MiB");
    ASSERT_EQ(fits.status, 0) << fits.err;
    const std::uint64_t ram_end = 0x80000000u + (68u << 20);
    const std::uint64_t end = cells_end(fits.out);
    ASSERT_GT(end, 0x84000000u);
    ASSERT_LE(end, ram_end);

    // Grow the stream until the cells end as close to the RAM end as the
    // layout's 32-byte steps allow; one step more is refused. The cells
    // start on a 32-byte boundary and take 24 bytes past one, so the closest
    // they can end to a page-aligned RAM end is 8 bytes before it.
    const std::size_t edge = big + ((ram_end - end) & ~std::uint64_t{31});
    const auto at_edge = build(edge, "0x4400000");
    ASSERT_EQ(at_edge.status, 0) << at_edge.err;
    const std::uint64_t edge_end = cells_end(at_edge.out);
    EXPECT_EQ(edge_end, ram_end - 8);
    const auto boots =
        run_command({SELVARK_SIM_TOOL, (dir / "loader.elf").string(), "--to-kernel", "--ram-size", "71303168"});
    EXPECT_EQ(boots.status, 0) << boots.err;
    EXPECT_NE(boots.err.find("kernel entered at 0x80001000"), std::string::npos) << boots.err;

    const auto past_edge = build(edge + 32, "68MiB");
    EXPECT_EQ(past_edge.status, 1) << past_edge.out;
    EXPECT_NE(past_edge.err.find("beyond the board's RAM end 0x84400000"), std::string::npos) << past_edge.err;
    // One page less RAM for the image at the edge.
    const auto page_less = build(edge, "0x43FF000");
    EXPECT_EQ(page_less.status, 1) << page_less.out;
    EXPECT_NE(page_less.err.find("beyond the board's RAM end 0x843ff000"), std::string::npos) << page_less.err;
}

TEST_F(RamSize, BothToolsRefuseTheSameImpossibleSizes)
{
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    const std::string image = (dir / "loader.elf").string();
    struct Case {
        const char* value;
        const char* says;
    };
    const std::vector<Case> cases{
        {"64M", "--ram-size"},
        {"-1", "--ram-size"},
        {"0x", "--ram-size"},
        {"0x3000800", "a multiple of 4096 bytes"},
        {"0x2000000", "from 34603008 (33 MiB: the loader at 0x82000000 and 1 MiB above it)"},
        {"0x20FF000", "from 34603008"},
        {"0x1E001000", "to 503316480 (480 MiB, RAM clear of the UART)"},
        {"512MiB", "to 503316480"},
        {"99999999999999999999", "--ram-size"},
        // MiB values whose bytes do not fit 64 bits; the second would wrap to 64 MiB.
        {"18446744073709551615MiB", "--ram-size takes a byte count"},
        {"17592186044480MiB", "--ram-size takes a byte count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto built = run_builder({"--kernel", SELVARK_DEMO_KERNEL, "--ram-size", c.value}, dir / "out");
        EXPECT_EQ(built.status, 1);
        EXPECT_NE(built.err.find(c.says), std::string::npos) << built.err;
        EXPECT_EQ(std::count(built.err.begin(), built.err.end(), '\n'), 1) << built.err;
        const auto booted = run_command({SELVARK_SIM_TOOL, image, "--ram-size", c.value});
        EXPECT_EQ(booted.status, 2);
        EXPECT_NE(booted.err.find(c.says), std::string::npos) << booted.err;
        EXPECT_EQ(std::count(booted.err.begin(), booted.err.end(), '\n'), 1) << booted.err;
    }
    // The smallest and the largest RAM both tools take: the demo builds for
    // each and boots in it.
    for (const char* value : {"33MiB", "480MiB"}) {
        SCOPED_TRACE(value);
        const auto built = run_builder({"--kernel", SELVARK_DEMO_KERNEL, "--ram-size", value}, dir / "out");
        EXPECT_EQ(built.status, 0) << built.err;
        const auto booted =
            run_command({SELVARK_SIM_TOOL, (dir / "out" / "loader.elf").string(), "--ram-size", value, "--to-kernel"});
        EXPECT_EQ(booted.status, 0) << booted.err;
        EXPECT_NE(booted.err.find("kernel entered at 0x80001000"), std::string::npos) << booted.err;
    }
}

}  // namespace
