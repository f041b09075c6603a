// Trying an image before flashing it: the board's command tells whether the
// loader reached the kernel and whether it unpacked the kernel it was built from.
#include "images.hpp"
#include "run_command.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using selvark::test::run_command;

namespace {

class TryImage : public ::testing::Test {
protected:
    void SetUp() override { dir = selvark::test::scratch_dir("try-image"); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(TryImage, KernelEnteredAndItsBytesCompared)
{
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    const std::string image = (dir / "loader.elf").string();
    const auto same = run_command({SELVARK_SIM_TOOL, image, "--kernel", SELVARK_DEMO_KERNEL});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.err.find("kernel entered at 0x80001000"), std::string::npos) << same.err;
    EXPECT_NE(same.err.find("the same, the image boots this kernel"), std::string::npos) << same.err;
    EXPECT_EQ(same.out.find("Demo kernel entered"), std::string::npos) << "the kernel itself must not run";

    const fs::path other = dir / "other.bin";
    selvark::test::write_bytes(other, std::vector<std::uint8_t>(436, 0x11));
    const auto different = run_command({SELVARK_SIM_TOOL, image, "--kernel", other.string()});
    EXPECT_EQ(different.status, 5);
    EXPECT_NE(different.err.find("DIFFERENT"), std::string::npos) << different.err;

    const auto crc_only = run_command({SELVARK_SIM_TOOL, image, "--to-kernel"});
    EXPECT_EQ(crc_only.status, 0);
    const auto line = crc_only.err.find("CRC-32 of its 436 unpacked bytes: ");
    ASSERT_NE(line, std::string::npos) << crc_only.err;
    EXPECT_NE(same.err.find(crc_only.err.substr(line, 45)), std::string::npos);
}

TEST_F(TryImage, HaltedLoaderIsReportedAsNoKernel)
{
    // A properties byte the loader refuses.
    std::vector<std::uint8_t> stream(40, 0);
    stream[0] = 0xFF;
    ASSERT_TRUE(selvark::test::build_image_from_stream(dir, stream));
    const std::string image = (dir / "loader.elf").string();
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--to-kernel"}}) {
        auto args = extra;
        args.insert(args.begin(), {SELVARK_SIM_TOOL, image});
        const auto r = run_command(args);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.out.find("Incorrect LZMA stream properties!"), std::string::npos);
        EXPECT_NE(r.err.find("the loader halted"), std::string::npos) << r.err;
    }
}

}  // namespace
