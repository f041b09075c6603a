// Numbers on the command line: both tools read them with one strict parser,
// so each text is taken or refused alike by every option that reads a number.
#include "images.hpp"
#include "numbers.hpp"
#include "run_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using selvark::numbers::Digits;
using selvark::test::run_builder;
using selvark::test::run_command;

namespace {

// As a maximum it leaves the 64 bits themselves as the only limit.
constexpr std::uint64_t all_ones = ~std::uint64_t{0};

// The form decides as much as the text does: 2a is 42 under hex but refused under decimal_or_hex,
// while 0x2a is taken by both of these and refused under decimal.
TEST(NumberText, ParserTakesOnlyDigitsOfItsForm)
{
    // max is the largest value still taken, so 8 passes with a max of 8 and 9 does not. A value of
    // nullopt means the text must be refused.
    struct Case {
        const char* text;
        Digits digits;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    // Leading zeros do not switch to octal: 0042 is 42, not 34. The largest 64-bit value stands
    // here in both bases next to the one above it, which a parser that wraps would return as 0.
    const std::vector<Case> cases{
        {"0", Digits::decimal_or_hex, all_ones, 0},
        {"42", Digits::decimal_or_hex, all_ones, 42},
        {"0042", Digits::decimal_or_hex, all_ones, 42},
        {"0x2a", Digits::decimal_or_hex, all_ones, 42},
        {"0X2A", Digits::decimal_or_hex, all_ones, 42},
        {"18446744073709551615", Digits::decimal_or_hex, all_ones, all_ones},
        {"0xFFFFFFFFFFFFFFFF", Digits::decimal_or_hex, all_ones, all_ones},
        {"8", Digits::decimal_or_hex, 8, 8},
        {"2a", Digits::hex, all_ones, 42},
        {"0x2a", Digits::hex, all_ones, 42},
        {"ffffffff", Digits::hex, 0xFFFFFFFF, 0xFFFFFFFF},
        {"42", Digits::decimal, all_ones, 42},
        // Refused: nothing, blanks, signs, other characters, too large.
        {"", Digits::decimal_or_hex, all_ones, std::nullopt},
        {" 42", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"42 ", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"\t42", Digits::hex, all_ones, std::nullopt},
        {"42\n", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"+42", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"-42", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"+2a", Digits::hex, all_ones, std::nullopt},
        {"-0", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"0x", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"0x", Digits::hex, all_ones, std::nullopt},
        {"0x+2a", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"0x 2a", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"0x0x2a", Digits::hex, all_ones, std::nullopt},
        {"x2a", Digits::hex, all_ones, std::nullopt},
        {"2a", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"4 2", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"4.2", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"4e1", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"0b101", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"0x2a", Digits::decimal, all_ones, std::nullopt},
        {"2g", Digits::hex, all_ones, std::nullopt},
        {"18446744073709551616", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"0x10000000000000000", Digits::decimal_or_hex, all_ones, std::nullopt},
        {"9", Digits::decimal_or_hex, 8, std::nullopt},
        {"0x9", Digits::decimal_or_hex, 8, std::nullopt},
        {"100000000", Digits::hex, 0xFFFFFFFF, std::nullopt},
    };
    for (const auto& c : cases) {
        // The form is part of the trace because the same text, such as 0x2a, appears in several
        // rows with different results.
        SCOPED_TRACE(std::string("'") + c.text + "' digits " + std::to_string(static_cast<int>(c.digits)));
        EXPECT_EQ(selvark::numbers::parse(c.text, c.max, c.digits), c.value);
    }
}

// One image of the demo kernel serves all tests of the suite, as they only read it. The builder
// under test writes to the subdirectory out, so its runs, failed ones included, leave the image
// that sim boots alone.
class BothTools : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so dir is set before sim or build reads it.
    static void SetUpTestSuite()
    {
        dir = new fs::path(selvark::test::scratch_dir("number-text"));
        ASSERT_TRUE(selvark::test::build_image(*dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    }
    static void TearDownTestSuite()
    {
        // The directory goes first, as the path naming it is deleted on the next line.
        fs::remove_all(*dir);
        delete dir;
    }
    static selvark::test::CommandResult sim(std::vector<std::string> args)
    {
        // Tool and image go in front, so a test passes only the options it is about.
        args.insert(args.begin(), {SELVARK_SIM_TOOL, (*dir / "loader.elf").string()});
        return run_command(args);
    }
    static selvark::test::CommandResult build(std::vector<std::string> args)
    {
        // Every build packs the demo kernel, so a failure comes from the options added after it.
        args.insert(args.begin(), {"--kernel", SELVARK_DEMO_KERNEL});
        return run_builder(args, *dir / "out");
    }
    static inline fs::path* dir = nullptr;
};

// Each text stands for 1 where it is taken.
const std::vector<std::pair<const char*, bool>> counts{
    {"1", true},     {"01", true},   {"0x1", true},  {"0X1", true}, {"0x01", true},
    {"", false},     {" 1", false},  {"1 ", false},  {"+1", false}, {"-1", false}, {"0x", false},
    {"x1", false},   {"1x", false},  {"0x 1", false}, {"0x-1", false}, {"1.0", false}, {"0b1", false},
    {"1\n", false},
};

// Each text goes to one builder option and three simulator options. Taken texts must also have the
// value 1, which the budget message and the length of the dump show.
TEST_F(BothTools, TakeAndRefuseTheSameCounts)
{
    const fs::path dump = *dir / "dump.bin";
    for (const auto& [text, taken] : counts) {
        SCOPED_TRACE(std::string("'") + text + "'");
        const auto lc = build({"--lc", text, "--lp", "0"});
        const auto busy = sim({"--to-kernel", "--uart-busy", text});
        const auto budget = sim({"--to-kernel", "--budget", text});
        // Without this a dump left by an earlier text could pass for the one this run should
        // write.
        fs::remove(dump);
        // The length is the middle of three fields parted by colons; the address and the file are
        // good in every round, so only the length can be refused.
        const auto length = sim({"--to-kernel", "--dump", std::string("0x80001000:") + text + ":" + dump.string()});
        if (taken) {
            EXPECT_EQ(lc.status, 0) << lc.err;
            EXPECT_EQ(busy.status, 0) << busy.err;
            // Status 3 is the success here: a budget of 1 was understood, and the run stopped
            // after one instruction.
            EXPECT_EQ(budget.status, 3) << budget.err;
            EXPECT_NE(budget.err.find("--- budget: 1 instructions (--budget)\n"), std::string::npos) << budget.err;
            EXPECT_EQ(length.status, 0) << length.err;
            // A missing file counts as length 0, so the check fails with a message where file_size
            // would throw.
            EXPECT_EQ(fs::exists(dump) ? fs::file_size(dump) : 0, 1u);
            continue;
        }
        // A refused option ends the builder with status 1 and the simulator with status 2. The
        // messages are compared whole, so the text must come back unchanged, blanks and line break
        // included.
        EXPECT_EQ(lc.status, 1);
        EXPECT_EQ(lc.err, std::string("selvark-build: --lc takes a number from 0 to 8, not '") + text + "'\n");
        // The name is the one the message uses, which for the dump tells the bad field as well as
        // the option.
        for (const auto& [r, option] : {std::pair{&busy, "--uart-busy"}, {&budget, "--budget"}, {&length, "--dump length"}}) {
            SCOPED_TRACE(option);
            EXPECT_EQ(r->status, 2);
            EXPECT_EQ(r->err, std::string("selvark-sim: bad ") + option + " '" + text + "' (see --help)\n");
            EXPECT_EQ(r->out, "") << "refused before the run";
        }
    }
}

TEST_F(BothTools, TakeTheLargestValuesAndRefuseOneMore)
{
    struct Case {
        std::vector<std::string> args;
        bool taken;
    };
    // The option under test and its value come first in each row, because the trace prints the
    // first two arguments. In the rows to be taken --to-kernel ends the run once the kernel is
    // reached. The dump length of 4294967296 is 2^32, one more than 32 bits hold.
    const std::vector<Case> cases{
        {{"--budget", "18446744073709551615", "--to-kernel"}, true},
        {{"--budget", "0xFFFFFFFFFFFFFFFF", "--to-kernel"}, true},
        {{"--budget", "18446744073709551616", "--to-kernel"}, false},
        {{"--budget", "0x10000000000000000", "--to-kernel"}, false},
        {{"--uart-busy", "1000001"}, false},
        {{"--a0", "ffffffff", "--to-kernel"}, true},
        {{"--a0", "100000000"}, false},
        {{"--dump", "0x80001000:4294967296:" + (*dir / "dump.bin").string()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto r = sim(c.args);
        EXPECT_EQ(r.status, c.taken ? 0 : 2) << r.err;
    }
    EXPECT_EQ(build({"--lc", "0", "--lp", "4"}).status, 0);
    EXPECT_EQ(build({"--lp", "5"}).status, 1);
    // This is 2^64 + 1, which would pass as an lc of 1 if the number wrapped.
    EXPECT_EQ(build({"--lc", "18446744073709551617"}).status, 1);
}

// These options read hexadecimal with or without the 0x, so FfFf is a number here though the
// counts above would refuse it.
TEST_F(BothTools, HexadecimalValuesTakeTheirOwnForm)
{
    // The demo kernel shows the a0 it was entered with.
    const std::vector<std::pair<const char*, const char*>> taken{
        {"7", "a0=00000007"},  {"0x7", "a0=00000007"}, {"0X7", "a0=00000007"},
        {"007", "a0=00000007"}, {"FfFf", "a0=0000ffff"}, {"0xdeadBEEF", "a0=deadbeef"},
    };
    for (const auto& [text, shown] : taken) {
        SCOPED_TRACE(text);
        // No --to-kernel here: the kernel has to run to print the a0 it got. That proves the value
        // arrived, where status 0 alone would only prove that the text was taken.
        const auto r = sim({"--a0", text});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    }
    for (const char* text : {"", " 7", "7 ", "+7", "-7", "0x", "x7", "0x 7", "7g", "0x0x7"}) {
        SCOPED_TRACE(std::string("'") + text + "'");
        // Both registers must refuse the text, and the message must name the option that was
        // given.
        for (const std::string option : {"--a0", "--a3"}) {
            const auto r = sim({option, text});
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("bad " + option + " '" + text + "'"), std::string::npos) << r.err;
        }
        // The same texts as a dump address; the length of 4 is good, so the address is what gets
        // refused. An empty text still leaves its colon, and thus an empty first field.
        const auto address = sim({"--dump", std::string(text) + ":4:" + (*dir / "dump.bin").string()});
        EXPECT_EQ(address.status, 2);
        EXPECT_NE(address.err.find(std::string("bad --dump address '") + text + "'"), std::string::npos) << address.err;
    }
}

TEST_F(BothTools, ReadTheSameRamSizes)
{
    // Five spellings of 64 MiB: 64 times 1048576 is 67108864, or 0x4000000. Leading zeros are
    // allowed before the unit too.
    for (const char* text : {"67108864", "0x4000000", "0X4000000", "064MiB", "64MiB"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(build({"--ram-size", text}).status, 0);
        EXPECT_EQ(sim({"--ram-size", text, "--to-kernel"}).status, 0);
    }
    // (2^44 + 64) MiB is 2^64 + 64 MiB: it must not wrap round to 64 MiB.
    for (const char* text : {"", " 64MiB", "64MiB ", "+64MiB", "-64MiB", "64 MiB", "0x40MiB", "MiB", "64mib", "64M",
                             "0x 4000000", "+0x4000000", "17592186044480MiB", "18446744073709551616"}) {
        SCOPED_TRACE(std::string("'") + text + "'");
        // Both tools must say the same sentence. They differ in the name in front, the hint at
        // --help and the status. The unit is taken only as MiB, right after a decimal number, so
        // 0x40MiB, 64mib and 64M are all refused.
        const std::string says = std::string("--ram-size takes a byte count (decimal, 0x hex or NMiB), not '") + text + "'";
        const auto built = build({"--ram-size", text});
        EXPECT_EQ(built.status, 1);
        EXPECT_EQ(built.err, "selvark-build: " + says + "\n");
        const auto booted = sim({"--ram-size", text});
        EXPECT_EQ(booted.status, 2);
        EXPECT_EQ(booted.err, "selvark-sim: " + says + " (see --help)\n");
    }
}

}  // namespace
