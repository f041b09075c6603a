// selvark-sim as a user runs it.
#include "fixture.hpp"

#include "file_io.hpp"
#include "fixture_dir.hpp"
#include "images.hpp"
#include "run_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace selvark::sim {
namespace {

namespace fs = std::filesystem;
using selvark::test::CommandResult;

// Each test starts the real program as a child process and judges it by exit status, stdout and
// stderr. Files go into a scratch directory that lives for one test.
class SimCommand : public ::testing::Test {
protected:
    void SetUp() override { dir = selvark::test::test_scratch_dir("sim-command-"); }
    void TearDown() override { fs::remove_all(dir); }

    static CommandResult run(std::vector<std::string> args)
    {
        // The program's path goes in front as the first argument, so the tests list only what a
        // user would type after the command name.
        args.insert(args.begin(), sim_command);
        return selvark::test::run_command(args);
    }
    // A copy of a fixture with one 32-bit field of the file patched.
    std::string patched(const std::string& name, std::size_t offset, std::uint32_t value) const
    {
        auto bytes = read_file(fixture(name));
        // Overwrites four bytes in host order. The offset must leave room for them in the file, as
        // there is no check.
        std::memcpy(&bytes[offset], &value, 4);
        // The name depends only on the fixture, so patching the same fixture twice in one test
        // replaces the first copy. Run each image before patching the next.
        const fs::path file = dir / (name + "-patched.elf");
        write_file(file, bytes);
        return file.string();
    }
    static std::string fixture(const std::string& name) { return std::string(fixture_dir) + "/" + name + ".elf"; }

    fs::path dir;
};

// Offset of the entry point in a 32-bit ELF header.
constexpr std::size_t entry_field = 24;

// Counts newline characters, so a last line without one is not counted.
std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(SimCommand, BootsAnImageStreamsTheConsoleAndReportsTheEnd)
{
    const fs::path dump = dir / "dump.bin";
    // The UART fixture serves as both the image and the link ELF. The option is needed because
    // without it the program looks for loader-link.elf, as a case further down shows.
    const auto r = run({"--link-elf", fixture("uart"), "--dump", "0x80001000:0x10:" + dump.string(), fixture("uart")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Stdout carries the console output and nothing else; the report of how the run ended goes to
    // stderr, so the two can be compared separately.
    EXPECT_EQ(r.out, "Hi\n");
    EXPECT_NE(r.err.find("spin: branch to itself at 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("instructions: "), std::string::npos) << r.err;
    const elf::File uart = test::fixture_elf("uart");
    // The dump starts at 0x80001000, so this comparison needs .text to be linked there and to hold
    // at least 16 bytes.
    const auto expected = uart.contents(*uart.find_section(".text")).first(16);
    EXPECT_EQ(read_file(dump), std::vector(expected.begin(), expected.end()));
}

TEST_F(SimCommand, ArgumentRegistersAndStopAddressTakeEffect)
{
    const auto r = run({"--link-elf", fixture("loops"), "--stop-at", "after_loop", "--a0", "1234", fixture("loops")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stopped at 0x"), std::string::npos) << r.err;
    // The space after 31 keeps a longer number such as 310 from matching. The figure is the loop's
    // 1 + 10 * 3 instructions before after_loop.
    EXPECT_NE(r.err.find("instructions: 31 "), std::string::npos) << r.err;
}

TEST_F(SimCommand, BadInputGetsOneLineAndItsExitStatus)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::string loops = fixture("loops"), uart = fixture("uart");
    const std::string dump = (dir / "dump.bin").string();
    // The UART fixture entered at its accesses that break the UART's rules.
    const std::string misuse = patched("uart", entry_field, *test::fixture_elf("uart").symbol_value("bad_accesses"));
    // Status 2 is for a command line that cannot be accepted, 1 for a file that cannot be read or
    // loaded, and 3 for a run that ended badly. Register values are read as hexadecimal: 100000000
    // is then 2^32, one too large for a register, though as a decimal number it would fit. In the
    // first --a0 case the option takes the image path as its value.
    const std::vector<Case> cases{
        {{}, 2, "no image given"},
        {{"--frobnicate", loops}, 2, "unknown option --frobnicate"},
        {{"--a0", loops}, 2, "bad --a0"},
        {{"--a2", "0x1g", loops}, 2, "bad --a2 '0x1g'"},
        {{"--a1", "100000000", loops}, 2, "bad --a1"},
        {{"--budget", "-5", loops}, 2, "bad --budget"},
        {{"--dump", "80000000:16", loops}, 2, "bad --dump"},
        {{"--in-place=yes", loops}, 2, "takes no value"},
        {{"--budget"}, 2, "--budget needs a value"},
        {{loops, loops}, 2, "more than one image"},
        {{"/nonexistent/loader.elf"}, 1, "cannot read /nonexistent/loader.elf"},
        {{sim_command}, 1, "not a 32-bit ELF"},
        {{"--link-elf", loops, fixture_dir}, 1, "cannot read"},
        {{loops}, 1, "loader-link.elf"},
        {{"--link-elf", loops, "--stop-at", "no_such_symbol", loops}, 2, "neither a symbol nor an address"},
        {{"--link-elf", uart, "--budget", "100", "--uart-busy", "1000", uart}, 3, "budget exhausted"},
        {{"--link-elf", fixture("faults"), fixture("faults")}, 3, "unmapped read at 0x90000008"},
        {{"--link-elf", fixture("rewrite"), fixture("rewrite")}, 3, "rewriting its own code"},
        {{"--link-elf", uart, misuse}, 3, "--- UART violations: 5, the first a 1-byte store at 0xbe000c00\n"},
        // A range outside RAM is the command line's fault, found before the run.
        {{"--link-elf", uart, "--dump", "0x70000000:4:" + dump, uart}, 2,
         "--dump 0x70000000:4:" + dump + ": the range is not inside RAM (0x80000000 to 0x84000000)"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Statuses 1 and 2 are decided before anything runs, so there is one line of error and no
        // console output. Status 3 follows a real run, whose report may be longer.
        if (c.status == 1 || c.status == 2) {
            EXPECT_EQ(lines(r.err), 1u) << "one line\n" << r.err;
            EXPECT_EQ(r.out, "") << "no run";
        }
    }
}

TEST_F(SimCommand, DumpTakesEveryRangeInsideRamUpToItsEnd)
{
    // `ram` holds extra options, either none or --ram-size and its value; the trace below relies
    // on the value being the second element.
    struct Case {
        std::string range;
        std::vector<std::string> ram;
        bool inside;
    };
    // RAM ends at 0x84000000 by default and at 0x88000000 with 128MiB. An end equal to that limit
    // is accepted, so 0x83fffff0 plus 16 fits and plus 17 does not. An empty range still needs its
    // address within RAM or at its end, which is why 0x88000000:0 depends on the size.
    const std::vector<Case> cases{
        {"0x84000000:0", {}, true}, // empty, at the RAM's end
        {"0x83fffff0:16", {}, true},
        {"0x83fffff0:17", {}, false},
        {"0x84000000:1", {}, false},
        {"0x7ffffffc:4", {}, false},
        {"0xfffffffc:8", {}, false}, // wraps past the top of the address space
        {"0x88000000:0", {}, false},
        {"0x88000000:0", {"--ram-size", "128MiB"}, true},
        {"0x87fffffc:4", {"--ram-size", "128MiB"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range + (c.ram.empty() ? "" : " " + c.ram[1]));
        const fs::path file = dir / "range.bin";
        // All cases share this file name, so a file left by the previous case would upset the
        // existence checks below.
        fs::remove(file);
        std::vector<std::string> args{"--link-elf", fixture("uart"), "--dump", c.range + ":" + file.string()};
        args.insert(args.end(), c.ram.begin(), c.ram.end());
        args.push_back(fixture("uart"));
        const auto r = run(args);
        if (c.inside) {
            EXPECT_EQ(r.status, 0) << r.err;
            // std::stoul reads decimal here, so the lengths in the table must stay decimal; 0x10
            // would be taken as 0.
            const std::size_t length = std::stoul(c.range.substr(c.range.find(':') + 1));
            ASSERT_TRUE(fs::exists(file));
            // An empty range still creates a file, of zero bytes.
            EXPECT_EQ(fs::file_size(file), length);
        } else {
            EXPECT_EQ(r.status, 2) << r.err;
            // rfind with position 0 matches only at the start of the text, so the message has to
            // begin with the program's name and the range as it was typed.
            EXPECT_EQ(r.err.rfind("selvark-sim: --dump " + c.range + ":", 0), 0u) << r.err;
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST_F(SimCommand, LoadsEverySegmentZeroFilledOrRefusesTheImage)
{
    const std::string segments = fixture("segments");
    const fs::path dump = dir / "segments.bin";
    // 0x30 is 48 bytes, the segment's whole size in memory, so the dump covers the 16 bytes from
    // the file and the 32 after them.
    const auto r = run({"--link-elf", segments, "--dump", "0x80100000:0x30:" + dump.string(), segments});
    EXPECT_EQ(r.status, 0) << r.err;
    const elf::File file = test::fixture_elf("segments");
    const elf::ProgramHeader& data = file.segments().at(1);
    ASSERT_GT(data.memsz, data.filesz);
    std::vector<std::uint8_t> expected(file.contents(data).begin(), file.contents(data).end());
    expected.resize(data.memsz, 0);
    EXPECT_EQ(read_file(dump), expected) << "the second segment and its zero-filled tail";

    // Images the firmware could not load as they claim: one line each.
    struct Case {
        const char* name;
        std::size_t offset; // of the 32-bit field patched
        std::uint32_t value;
        std::string says;
    };
    // Start of the second program header. Offset 8 in it is the virtual address and offset 20 the
    // memory size; setting the latter to 8 puts it below the file size of 16.
    constexpr std::size_t second_segment = elf::header_size + elf::program_header_size;
    const std::vector<Case> cases{
        {"segment outside RAM", second_segment + 8, 0x90000000, "segment at 0x90000000 of 48 bytes lies outside RAM"},
        {"file size above memory size", second_segment + 20, 8,
         "segment at 0x80100000 has a file size above its memory size"},
        {"entry in no segment", entry_field, 0x80200000, "no loadable segment holds the entry point 0x80200000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = patched("segments", c.offset, c.value);
        // The link ELF is the unpatched fixture, so the refusal can come only from the image.
        const auto bad = run({"--link-elf", segments, image});
        EXPECT_EQ(bad.status, 1) << bad.err;
        // Comparing the whole of stderr also proves that the message is a single line and names
        // the image.
        EXPECT_EQ(bad.err, "selvark-sim: " + image + ": " + c.says + "\n");
    }
}

TEST_F(SimCommand, DumpThatCannotBeWrittenKeepsTheRunsOwnStatus)
{
    // The run's status comes first; a failed dump turns only a clean run's 0 into 1.
    const fs::path good = dir / "dump-after-failure.bin";
    struct Case {
        const char* name;
        int status;
        std::string run_says;
    };
    // The uart run is clean, so the failed dump makes its status 1; the faults run already has 3
    // and keeps it.
    for (const Case& c : {Case{"uart", 1, "spin: branch to itself"}, Case{"faults", 3, "unmapped read at 0x90000008"}}) {
        SCOPED_TRACE(c.name);
        fs::remove(good);
        // The dump that cannot be written comes first, so the second file shows that one failure
        // does not end the writing of the others.
        const auto r = run({"--link-elf", fixture(c.name), "--dump", "0x80001000:4:/nonexistent/dump.bin", "--dump",
                            "0x80001000:4:" + good.string(), fixture(c.name)});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.run_says), std::string::npos) << r.err;
        // The newline at the front of the searched text requires the message to start a line of
        // its own, after the run's report.
        EXPECT_NE(r.err.find("\nselvark-sim: cannot write /nonexistent/dump.bin: No such file or directory\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(good).size(), 4u) << "the other dump is still written";
    }
}

TEST_F(SimCommand, HelpPrintsTheUsage)
{
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    // Help that was asked for goes to stdout with status 0, whereas a command line without an
    // image is an error with status 2.
    EXPECT_EQ(r.out.rfind("usage: selvark-sim [options] IMAGE", 0), 0u) << r.out;
}

} // namespace
} // namespace selvark::sim
