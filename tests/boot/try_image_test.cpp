// Trying an image before flashing it: the board's command tells whether the
// loader reached the kernel and whether it unpacked the kernel it was built from.
#include "images.hpp"
#include "payload.hpp"
#include "run_command.hpp"
#include "streams.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>

namespace fs = std::filesystem;
using selvark::test::run_command;

namespace {

// Builds an image in a scratch directory and runs the board's command on it, with --to-kernel to
// stop at the kernel's entry and show a checksum, or with --kernel to compare the unpacked bytes
// with a file as well. The exit status carries the result: 0 for a kernel reached and, if
// compared, equal; 5 for one that differs; 4 for a loader that halted. The loader's console text
// arrives on stdout and the command's own findings on stderr, so the tests read the two apart.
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
    // As long as the demo kernel's 436 bytes, so only the contents can give it away.
    selvark::test::write_bytes(other, std::vector<std::uint8_t>(436, 0x11));
    const auto different = run_command({SELVARK_SIM_TOOL, image, "--kernel", other.string()});
    EXPECT_EQ(different.status, 5);
    EXPECT_NE(different.err.find("DIFFERENT"), std::string::npos) << different.err;

    const auto crc_only = run_command({SELVARK_SIM_TOOL, image, "--to-kernel"});
    EXPECT_EQ(crc_only.status, 0);
    const auto line = crc_only.err.find("CRC-32 of its 436 unpacked bytes: ");
    ASSERT_NE(line, std::string::npos) << crc_only.err;
    // The label is 34 characters and the checksum eight, so 45 characters take in all of it; the
    // comparing run must show the same one.
    EXPECT_NE(same.err.find(crc_only.err.substr(line, 45)), std::string::npos);
}

TEST_F(TryImage, OnlyTheKernelItselfIsTheSame)
{
    const std::vector<std::uint8_t> kernel = selvark::test::mips_payload(5000);
    const fs::path kernel_file = dir / "kernel.bin";
    selvark::test::write_bytes(kernel_file, kernel);
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", kernel_file.string()}));
    const std::string image = (dir / "loader.elf").string();

    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        int status;
        std::string verdict;
    };
    auto one_byte_differs = kernel;
    // One flipped bit beyond the first 1000 bytes leaves the size equal, so only a comparison of
    // the contents finds it.
    one_byte_differs[4321] ^= 0x40;
    auto longer = kernel;
    // The first 5000 bytes still match; a comparison that stopped at the kernel's end would accept
    // this file.
    longer.push_back(0);
    const std::vector<Case> cases{
        {"equal", kernel, 0, "the same, the image boots this kernel"},
        {"prefix", {kernel.begin(), kernel.begin() + 1000}, 5,
         "DIFFERENT: the image unpacks 5000 bytes, the file has 1000"},
        {"empty", {}, 5, "DIFFERENT: the image unpacks 5000 bytes, the file has 0"},
        {"longer", longer, 5, "DIFFERENT: the image unpacks 5000 bytes, the file has 5001"},
        {"one byte differs", one_byte_differs, 5, "DIFFERENT, same size but other bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "candidate.bin";
        selvark::test::write_bytes(file, c.file);
        const auto r = run_command({SELVARK_SIM_TOOL, image, "--kernel", file.string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        char line[128];
        // The expected size and CRC-32 come from the candidate itself; the empty file gives 0
        // bytes and 00000000.
        std::snprintf(line, sizeof line, " (%zu bytes): %08x: ", c.file.size(),
                      lzma_crc32(c.file.data(), c.file.size(), 0));
        EXPECT_NE(r.err.find(line + c.verdict + "\n"), std::string::npos) << r.err;
        // Holds for the last verdict too: it says "same size", which does not contain "the same".
        if (c.status != 0) {
            EXPECT_EQ(r.err.find("the same"), std::string::npos) << r.err;
        }
    }
}

TEST_F(TryImage, EndMarkerStreamShowsWhatWasUnpacked)
{
    // A stream of unknown size as common packers write it, and one whose
    // header declares more than its end marker lets through.
    const std::vector<std::uint8_t> kernel = selvark::test::mips_payload(70000);
    const fs::path kernel_file = dir / "kernel.bin";
    selvark::test::write_bytes(kernel_file, kernel);
    const auto unknown = selvark::test::unknown_size_stream(kernel);
    auto declared_more = unknown;
    // Keeping the properties byte leaves the compressed data decodable. Only the header changes,
    // so the end marker still comes after 70000 bytes, short of the declared 90000.
    const auto header = selvark::test::header(unknown[0], 90000);
    std::copy(header.begin(), header.end(), declared_more.begin());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
        std::string note;
    };
    const std::vector<Case> cases{
        {"unknown size", unknown, " (the header gives no size: unpacked up to the end marker)"},
        {"declared more", declared_more, " (the header declares 90000, the end marker came first)"},
    };
    // One checksum serves both cases, since both streams unpack to the same kernel whatever their
    // headers say.
    char crc_line[96];
    std::snprintf(crc_line, sizeof crc_line, "CRC-32 of its 70000 unpacked bytes: %08x",
                  lzma_crc32(kernel.data(), kernel.size(), 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(selvark::test::build_image_from_stream(dir, c.stream));
        const std::string image = (dir / "loader.elf").string();
        const auto shown = run_command({SELVARK_SIM_TOOL, image, "--to-kernel"});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.err.find(crc_line + c.note + "\n"), std::string::npos) << shown.err;
        // The verdict goes by the bytes actually unpacked: the stream declaring 90000 still equals
        // the 70000-byte file.
        const auto compared = run_command({SELVARK_SIM_TOOL, image, "--kernel", kernel_file.string()});
        EXPECT_EQ(compared.status, 0) << compared.err;
        EXPECT_NE(compared.err.find("the same, the image boots this kernel"), std::string::npos) << compared.err;
    }
}

TEST_F(TryImage, HaltedLoaderIsReportedAsNoKernel)
{
    // A properties byte the loader refuses.
    std::vector<std::uint8_t> stream(40, 0);
    // The highest valid LZMA properties byte is (4 * 5 + 4) * 9 + 8 = 224, so 255 is out of range.
    stream[0] = 0xFF;
    ASSERT_TRUE(selvark::test::build_image_from_stream(dir, stream));
    const std::string image = (dir / "loader.elf").string();
    // A halt must give status 4 both in a plain run and in one asked to stop at the kernel.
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
