// Trying an image before flashing it: the board's command tells whether the
// loader reached the kernel and whether it unpacked the kernel it was built from.
#include "elf32.hpp"
#include "images.hpp"
#include "item_stream.hpp"
#include "payload.hpp"
#include "run_command.hpp"
#include "streams.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

namespace fs = std::filesystem;
using selvark::test::ItemStream;
using selvark::test::run_command;

namespace {

// A figure of the command's report: the number after "--- label: ".
std::uint64_t figure(const std::string& err, const std::string& label)
{
    const auto at = err.find("--- " + label + ": ");
    EXPECT_NE(at, std::string::npos) << err;
    // The 6 is the four characters of "--- " and the two of ": ". stoull then stops at the first
    // character that is no digit, so text after the number does no harm. A missing label is
    // recorded as a failure and gives 0, so the caller goes on.
    return at == std::string::npos ? 0 : std::stoull(err.substr(at + label.size() + 6));
}

// The image file with its first instruction words replaced.
fs::path patch_entry(const fs::path& image, const std::vector<std::uint32_t>& words, const fs::path& out)
{
    auto bytes = selvark::test::read_bytes(image);
    // The first segment must hold the entry point; at throws if the file has no segments.
    const auto file = selvark::elf::File::parse(bytes);
    const auto& segment = file.segments().at(0);
    // The entry is an address, so its distance from the segment's start is added to the segment's
    // place in the file. With an offset of 0x1000 and an entry 0x20 into the segment, the words go
    // to 0x1020. They replace bytes in place, so the size and the headers stay as they were.
    std::memcpy(&bytes[segment.offset + (file.header().entry - segment.vaddr)], words.data(), 4 * words.size());
    selvark::test::write_bytes(out, bytes);
    return out;
}

// Each test works in a directory that is removed after it, so the file names can repeat from test
// to test.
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
    // With --kernel the tool stops at the kernel's entry and compares the unpacked bytes with the
    // file.
    const auto same = run_command({SELVARK_SIM_TOOL, image, "--kernel", SELVARK_DEMO_KERNEL});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.err.find("kernel entered at 0x80001000"), std::string::npos) << same.err;
    EXPECT_NE(same.err.find("the same, the image boots this kernel"), std::string::npos) << same.err;
    EXPECT_EQ(same.out.find("Demo kernel entered"), std::string::npos) << "the kernel itself must not run";

    const fs::path other = dir / "other.bin";
    // The demo kernel is 436 bytes as well, so the verdict has to come from the bytes and not from
    // the size.
    selvark::test::write_bytes(other, std::vector<std::uint8_t>(436, 0x11));
    const auto different = run_command({SELVARK_SIM_TOOL, image, "--kernel", other.string()});
    EXPECT_EQ(different.status, 5);
    EXPECT_NE(different.err.find("DIFFERENT"), std::string::npos) << different.err;

    // --to-kernel has no file to compare with, so it can only show the checksum, and reaching the
    // kernel is enough for status 0.
    const auto crc_only = run_command({SELVARK_SIM_TOOL, image, "--to-kernel"});
    EXPECT_EQ(crc_only.status, 0);
    const auto line = crc_only.err.find("CRC-32 of its 436 unpacked bytes: ");
    ASSERT_NE(line, std::string::npos) << crc_only.err;
    // The label is 34 characters and the checksum 8 digits, so 45 characters take in the whole
    // sum: both runs must print the same one.
    EXPECT_NE(same.err.find(crc_only.err.substr(line, 45)), std::string::npos);
}

TEST_F(TryImage, OnlyTheKernelItselfIsTheSame)
{
    const std::vector<std::uint8_t> kernel = selvark::test::mips_payload(5000);
    const fs::path kernel_file = dir / "kernel.bin";
    selvark::test::write_bytes(kernel_file, kernel);
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", kernel_file.string()}));
    const std::string image = (dir / "loader.elf").string();

    // One image is compared with several files. status is the exit code, and verdict the end of
    // the report line after the file's size and checksum.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        int status;
        std::string verdict;
    };
    // One flipped bit far into the file keeps the size, so only a comparison of the bytes can find
    // it.
    auto one_byte_differs = kernel;
    one_byte_differs[4321] ^= 0x40;
    // The extra zero byte and the 1000-byte prefix both agree with the kernel over the shorter
    // length. A comparison that stopped there would call them the same.
    auto longer = kernel;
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
        // Rebuilds what the report says of the file, from its own size and checksum. For the empty
        // file that is " (0 bytes): 00000000: ".
        std::snprintf(line, sizeof line, " (%zu bytes): %08x: ", c.file.size(),
                      lzma_crc32(c.file.data(), c.file.size(), 0));
        EXPECT_NE(r.err.find(line + c.verdict + "\n"), std::string::npos) << r.err;
        if (c.status != 0) {
            // The phrase must not appear anywhere in a refusal; "same size" in the verdict for the
            // changed byte does not contain it.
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
    const auto header = selvark::test::header(unknown[0], 90000);
    // Only the header is replaced. The coded bytes still end with their marker after 70000 bytes,
    // while the header now promises 90000.
    std::copy(header.begin(), header.end(), declared_more.begin());
    // The loader takes the low 32 bits of the header's 64-bit size.
    auto declared_wide = declared_more;
    // The size is little-endian in bytes 5 to 12, so byte 9 counts units of 2^32: 4294967296 +
    // 90000 is the 4295057296 in the note.
    declared_wide[9] = 1;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
        std::string note;
    };
    const std::vector<Case> cases{
        {"unknown size", unknown, " (the header gives no size: unpacked up to the end marker)"},
        {"declared more", declared_more, " (the header declares 90000, the end marker came first)"},
        {"declared beyond 32 bits", declared_wide,
         " (the header declares 4295057296, of which the loader takes the low 32 bits: 90000;"
         " the end marker came first)"},
    };
    // One checksum serves all three cases, since they unpack to the same 70000 bytes whatever the
    // header declares.
    char crc_line[96];
    std::snprintf(crc_line, sizeof crc_line, "CRC-32 of its 70000 unpacked bytes: %08x",
                  lzma_crc32(kernel.data(), kernel.size(), 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round builds loader.elf anew in the same directory, so both runs below must come
        // before the next case.
        ASSERT_TRUE(selvark::test::build_image_from_stream(dir, c.stream));
        const std::string image = (dir / "loader.elf").string();
        const auto shown = run_command({SELVARK_SIM_TOOL, image, "--to-kernel"});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.err.find(crc_line + c.note + "\n"), std::string::npos) << shown.err;
        // The comparison must go by the bytes unpacked and not by the declared size, or the last
        // two cases would differ from the kernel file.
        const auto compared = run_command({SELVARK_SIM_TOOL, image, "--kernel", kernel_file.string()});
        EXPECT_EQ(compared.status, 0) << compared.err;
        EXPECT_NE(compared.err.find("the same, the image boots this kernel"), std::string::npos) << compared.err;
    }
}

TEST_F(TryImage, HaltedLoaderIsReportedAsNoKernel)
{
    // A properties byte the loader refuses.
    std::vector<std::uint8_t> stream(40, 0);
    // The largest properties byte the format allows is 224: lc 8, lp 4 and pb 4 give 8 + 9 * (4 +
    // 5 * 4).
    stream[0] = 0xFF;
    ASSERT_TRUE(selvark::test::build_image_from_stream(dir, stream));
    const std::string image = (dir / "loader.elf").string();
    // The halt must be told both in a plain run and in one that was to stop at the kernel.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--to-kernel"}}) {
        auto args = extra;
        args.insert(args.begin(), {SELVARK_SIM_TOOL, image});
        const auto r = run_command(args);
        EXPECT_EQ(r.status, 4) << r.err;
        // The loader's own message arrives on out, the tool's verdict on err.
        EXPECT_NE(r.out.find("Incorrect LZMA stream properties!"), std::string::npos);
        EXPECT_NE(r.err.find("the loader halted"), std::string::npos) << r.err;
    }
}

TEST_F(TryImage, BootNeedsItsInstructionsAndEndsWithoutTheKernelWhenTheLoaderSpins)
{
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    const std::string image = (dir / "loader.elf").string();
    const auto boot = run_command({SELVARK_SIM_TOOL, image, "--to-kernel"});
    ASSERT_EQ(boot.status, 0) << boot.err;
    // The exact count of a good boot, so that one instruction less must be too few. This relies on
    // two runs of the same image taking the same number of instructions.
    const std::uint64_t needed = figure(boot.err, "instructions");
    // The two runs of --to-kernel (up to run_loader, then up to the kernel)
    // share one budget.
    const auto short_by_one = run_command({SELVARK_SIM_TOOL, image, "--to-kernel", "--budget", std::to_string(needed - 1)});
    EXPECT_EQ(short_by_one.status, 3) << short_by_one.err;
    EXPECT_NE(short_by_one.err.find("instruction budget exhausted"), std::string::npos) << short_by_one.err;
    EXPECT_LT(figure(short_by_one.err, "instructions"), needed);

    // Spinning at the entry: the loader never gets to the kernel, nor to its halt.
    constexpr std::uint32_t branch_to_self = 0x1000FFFF, nop = 0;
    // A MIPS branch counts from the instruction after it, so the offset of -1 in 0x1000FFFF leads
    // back to the branch. The nop fills its delay slot.
    const fs::path spinning = patch_entry(image, {branch_to_self, nop}, dir / "spinning.elf");
    const auto spun = run_command({SELVARK_SIM_TOOL, spinning.string(), "--to-kernel", "--link-elf",
                                   (dir / "loader-link.elf").string()});
    // Status 4 and not 3: a branch to itself ends the run before the budget does.
    EXPECT_EQ(spun.status, 4) << spun.err;
    EXPECT_NE(spun.err.find("--- the kernel was never entered\n"), std::string::npos) << spun.err;
    // A halted loader gives status 4 as well, so the text is what tells the two apart.
    EXPECT_EQ(spun.err.find("the loader halted"), std::string::npos) << spun.err;
}

TEST_F(TryImage, SeveralMebibyteKernelIsTheSame)
{
    // Real code, repeated, so that it packs and unpacks fast.
    const auto piece = selvark::test::mips_payload(64 << 10);
    std::vector<std::uint8_t> kernel;
    for (int i = 0; i < 80; ++i)
        kernel.insert(kernel.end(), piece.begin(), piece.end());
    // Makes the last piece differ from the other 79, so the end of the kernel is not just one more
    // repeat.
    kernel.back() ^= 0x5A;
    const fs::path kernel_file = dir / "kernel.bin";
    selvark::test::write_bytes(kernel_file, kernel);
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", kernel_file.string()}));
    const auto r = run_command({SELVARK_SIM_TOOL, (dir / "loader.elf").string(), "--kernel", kernel_file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // 80 pieces of 65536 bytes are 5242880, which is 5 MiB.
    EXPECT_NE(r.err.find("(5242880 bytes): "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": the same, the image boots this kernel\n"), std::string::npos) << r.err;
}

// Streams of the decoder's slowest items, written item by item: no packer
// would choose them.
using Items = std::function<void(ItemStream&, std::mt19937&)>;

// Writes a stream of random literals, cheap long repeats up to preamble
// bytes, then the items up to size bytes; returns what it unpacks to.
std::vector<std::uint8_t> write_item_stream(const fs::path& stream_file, std::size_t size, std::size_t preamble,
                                            const Items& item)
{
    ItemStream s({1, 2, 2});
    // A fixed seed gives the same stream on every run, so instruction counts can be compared
    // between runs and streams.
    std::mt19937 random(7);
    // The literals come first because a match needs bytes to copy: far_two_byte_match reaches into
    // the first 16, and the repeats below start from the last one.
    for (int i = 0; i < 4096; ++i)
        s.literal(static_cast<std::uint8_t>(random()));
    // Long repeats take the distances far out at little cost.
    while (s.unpacked().size() < preamble)
        s.rep(0, 273);
    // The last item may run past size, so callers must take the returned bytes as the kernel and
    // not count on the exact size.
    while (s.unpacked().size() < size)
        item(s, random);
    // finish flushes the coder, so no item may follow it.
    selvark::test::write_bytes(stream_file, s.finish());
    return s.unpacked();
}

const Items far_two_byte_match = [](ItemStream& s, std::mt19937& random) {
    // Copies from one of the first 16 bytes: the distance is the whole output less 0 to 15, never
    // more than what is written. The random part varies the low bits of the distance.
    s.match(static_cast<std::uint32_t>(s.unpacked().size() - random() % 16), 2);
};

TEST_F(TryImage, BudgetCoversTheSlowestItemsAndABusyUart)
{
    // slowest marks the case whose boot must come near the budget, so that the budget is checked
    // for being too large as well as too small.
    struct Case {
        const char* name;
        Items item;
        bool slowest = false;
    };
    const std::vector<Case> cases{
        {"far two-byte matches", far_two_byte_match, true},
        {"far two-byte matches, each with a literal that follows the match byte to its last bit",
         [](ItemStream& s, std::mt19937& random) {
             // Taken before the match, because unpacked() grows by two with it and the literal
             // needs the same distance.
             const auto distance = static_cast<std::uint32_t>(s.unpacked().size() - random() % 16);
             s.match(distance, 2);
             // Flipping the lowest bit makes the upper seven agree with the match byte, so the
             // literal stays in the matched cells for all eight bits.
             s.literal(s.unpacked()[s.unpacked().size() - distance] ^ 1);
         }},
        {"literals", [](ItemStream& s, std::mt19937& random) { s.literal(static_cast<std::uint8_t>(random())); }},
        {"two-byte matches at the fourth distance", [](ItemStream& s, std::mt19937&) { s.rep(3, 2); }},
        {"short reps", [](ItemStream& s, std::mt19937&) { s.short_rep(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path stream = dir / "stream.lzma", kernel = dir / "kernel.bin";
        // The expected kernel is what the items wrote, so the simulator's comparison checks the
        // loader against the item writer.
        selvark::test::write_bytes(kernel, write_item_stream(stream, 150'000, 0, c.item));
        // Checked: liblzma unpacks the stream as written.
        ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel-lzma", stream.string()}));
        const auto r = run_command({SELVARK_SIM_TOOL, (dir / "loader.elf").string(), "--kernel", kernel.string()});
        // No --budget is given, so a budget too small for these items would show here as status 3.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("the same, the image boots this kernel"), std::string::npos) << r.err;
        // Close enough that a hang stops soon after the slowest boot would end.
        if (c.slowest) {
            // If the boot takes 30 million instructions, the budget must stay below 60 million.
            EXPECT_LT(figure(r.err, "budget"), 2 * figure(r.err, "instructions")) << r.err;
        }
    }

    // Every byte the UART is busy for thousands of polls.
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    const auto busy = run_command(
        {SELVARK_SIM_TOOL, (dir / "loader.elf").string(), "--kernel", SELVARK_DEMO_KERNEL, "--uart-busy", "20000"});
    EXPECT_EQ(busy.status, 0) << busy.err;
    // The bound is 2,000,000 instructions. A small kernel's boot could fall short of it if the
    // waits for the UART were not counted.
    EXPECT_GT(figure(busy.err, "instructions"), 100 * 20000u) << "the polls count";
}

TEST_F(TryImage, BudgetGrowsFasterThanTheSlowestItemsAtTheFarthestDistances)
{
    // Past 16 MiB a distance takes 19 direct bits: the dearest two-byte
    // matches the room allows. What they add to a boot must not exceed what
    // they add to the budget.
    constexpr std::size_t far_out = (16u << 20) + 4096, slow_bytes = 100'000;
    // Both figures come from one report, so they belong to the same image.
    struct Boot {
        std::uint64_t instructions, budget;
    };
    // Returns a value, so it checks with EXPECT: gtest's ASSERT needs a function that returns
    // void.
    const auto boot = [&](std::size_t size) {
        const fs::path stream = dir / "stream.lzma", kernel = dir / "kernel.bin";
        // far_out is the preamble in both calls and the seed is fixed, so the two streams start
        // with the same items. At a size of far_out the preamble has already filled it and no slow
        // match follows; the larger size adds only slow matches.
        selvark::test::write_bytes(kernel, write_item_stream(stream, size, far_out, far_two_byte_match));
        EXPECT_TRUE(selvark::test::build_image(dir, {"--kernel-lzma", stream.string()}));
        const auto r = run_command({SELVARK_SIM_TOOL, (dir / "loader.elf").string(), "--kernel", kernel.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("the same, the image boots this kernel"), std::string::npos) << r.err;
        return Boot{figure(r.err, "instructions"), figure(r.err, "budget")};
    };
    // The 4096 bytes past 16 MiB keep every distance beyond 2^24 even after up to 15 are taken
    // off. Such a distance has slot 48 and 23 footer bits, of which 4 go to the align tree and 19
    // are direct.
    const Boot before = boot(far_out), after = boot(far_out + slow_bytes);
    // The difference drops what both boots share, such as the start of the loader and the
    // preamble.
    const std::uint64_t slow_instructions = after.instructions - before.instructions;
    // 270 per byte is 540 for each two-byte match. Without this bound a stream of cheap items
    // would pass the next check and prove nothing.
    EXPECT_GT(slow_instructions, 270 * slow_bytes) << "the stream holds the slowest items";
    EXPECT_LE(slow_instructions, after.budget - before.budget);
}

TEST_F(TryImage, HangingLoaderStopsAtTheImagesBudget)
{
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    // A two-instruction loop at the entry: not a branch to itself, so only
    // the budget ends it.
    constexpr std::uint32_t nop = 0, branch_back_one = 0x1000FFFE;
    // The offset of -2 in 0x1000FFFE counts from the instruction after the branch and so leads to
    // the first nop. The last nop fills the delay slot.
    const fs::path hanging = patch_entry(dir / "loader.elf", {nop, branch_back_one, nop}, dir / "hanging.elf");
    const auto r = run_command({SELVARK_SIM_TOOL, hanging.string(), "--to-kernel", "--link-elf",
                                (dir / "loader-link.elf").string()});
    // Here the budget must end the run, so the status is 3, where the branch to itself gave 4.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("instruction budget exhausted"), std::string::npos) << r.err;
    // No --budget was passed, so this is the figure the tool chose for the image.
    const std::uint64_t budget = figure(r.err, "budget");
    EXPECT_LE(figure(r.err, "instructions"), budget);
    EXPECT_LT(budget, 10'000'000u) << "a small image's loader needs little";
}

}  // namespace
