// selvark-sim as a user runs it.
#include "fixture.hpp"

#include "file_io.hpp"
#include "fixture_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace selvark::sim {
namespace {

struct Result {
    int status;
    std::string out; // stdout, then stderr after a marker line
};

Result run_command(const std::string& args)
{
    // ctest runs the tests in parallel processes: one stderr file each.
    const auto err_file =
        std::filesystem::path(testing::TempDir()) / ("selvark-sim-" + std::to_string(getpid()) + ".err");
    const std::string line = std::string(sim_command) + " " + args + " 2>" + err_file.string();
    FILE* pipe = popen(line.c_str(), "r");
    Result r{-1, ""};
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.out.append(buffer, n);
    const int raw = pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const auto err = read_file(err_file);
    r.out += "\n[stderr]\n" + std::string(err.begin(), err.end());
    return r;
}

std::string fixture(const char* name) { return std::string(fixture_dir) + "/" + name + ".elf"; }

TEST(SimCommand, BootsAnImageStreamsTheConsoleAndReportsTheEnd)
{
    const auto dump = std::filesystem::path(testing::TempDir()) / "sim-dump.bin";
    const Result r = run_command("--link-elf " + fixture("uart") + " --dump 0x80001000:0x10:" + dump.string() + " " +
                                 fixture("uart"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.substr(0, 3), "Hi\n") << r.out;
    EXPECT_NE(r.out.find("spin: branch to itself at 0x"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("instructions: "), std::string::npos) << r.out;
    const elf::File uart = test::fixture_elf("uart");
    const auto expected = uart.contents(*uart.find_section(".text")).first(16);
    EXPECT_EQ(read_file(dump), std::vector(expected.begin(), expected.end()));
}

TEST(SimCommand, ArgumentRegistersAndStopAddressTakeEffect)
{
    const Result r = run_command("--link-elf " + fixture("loops") + " --stop-at after_loop --a0 1234 " +
                                 fixture("loops"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("stopped at 0x"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("instructions: 31 "), std::string::npos) << r.out;
}

TEST(SimCommand, BadInputGetsOneLineAndItsExitStatus)
{
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    const std::string loops = fixture("loops");
    const std::vector<Case> cases{
        {"", 2, "no image given"},
        {"--frobnicate " + loops, 2, "unknown option --frobnicate"},
        {"--a0 " + loops, 2, "bad --a0"},
        {"--a2 0x1g " + loops, 2, "bad --a2 '0x1g'"},
        {"--a1 100000000 " + loops, 2, "bad --a1"},
        {"--budget -5 " + loops, 2, "bad --budget"},
        {"--dump 80000000:16 " + loops, 2, "bad --dump"},
        {"--in-place=yes " + loops, 2, "takes no value"},
        {"--budget", 2, "--budget needs a value"},
        {loops + " " + loops, 2, "more than one image"},
        {"/nonexistent/loader.elf", 1, "cannot read /nonexistent/loader.elf"},
        {std::string(sim_command), 1, "not a 32-bit ELF"},
        {"--link-elf " + loops + " " + fixture_dir, 1, "cannot read"},
        {loops, 1, "loader-link.elf"},
        {"--link-elf " + loops + " --stop-at no_such_symbol " + loops, 2, "neither a symbol nor an address"},
        {"--link-elf " + fixture("uart") + " --budget 100 --uart-busy 1000 " + fixture("uart"), 3, "budget exhausted"},
        {"--link-elf " + fixture("faults") + " " + fixture("faults"), 3, "unmapped read at 0x90000008"},
        {"--link-elf " + fixture("rewrite") + " " + fixture("rewrite"), 3, "rewriting its own code"},
        {"--link-elf " + fixture("uart") + " --dump 0x70000000:4:/tmp/x " + fixture("uart"), 1, "not inside RAM"},
    };
    for (const Case& c : cases) {
        const Result r = run_command(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
        const auto err = r.out.substr(r.out.find("[stderr]\n") + 9);
        if (c.status == 1 || c.status == 2) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.args << ": one line\n" << err;
        }
    }
}

TEST(SimCommand, LoadsEverySegmentZeroFilledOrRefusesTheImage)
{
    const std::string segments = fixture("segments");
    const auto dump = std::filesystem::path(testing::TempDir()) / "sim-segments.bin";
    const Result r = run_command("--link-elf " + segments + " --dump 0x80100000:0x30:" + dump.string() + " " + segments);
    EXPECT_EQ(r.status, 0) << r.out;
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
    constexpr std::size_t entry_field = 24, second_segment = elf::header_size + elf::program_header_size;
    const std::vector<Case> cases{
        {"segment outside RAM", second_segment + 8, 0x90000000, "segment at 0x90000000 of 48 bytes lies outside RAM"},
        {"file size above memory size", second_segment + 20, 8,
         "segment at 0x80100000 has a file size above its memory size"},
        {"entry in no segment", entry_field, 0x80200000, "no loadable segment holds the entry point 0x80200000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = read_file(segments);
        std::memcpy(&bytes[c.offset], &c.value, 4);
        const auto patched = std::filesystem::path(testing::TempDir()) / "sim-segments-patched.elf";
        write_file(patched, bytes);
        const Result bad = run_command("--link-elf " + segments + " " + patched.string());
        EXPECT_EQ(bad.status, 1) << bad.out;
        const auto err = bad.out.substr(bad.out.find("[stderr]\n") + 9);
        EXPECT_EQ(err, "selvark-sim: " + patched.string() + ": " + c.says + "\n");
    }
}

TEST(SimCommand, DumpThatCannotBeWrittenKeepsTheRunsOwnStatus)
{
    // The run's status comes first; a failed dump turns only a clean run's 0 into 1.
    const auto good = std::filesystem::path(testing::TempDir()) / "sim-dump-after-failure.bin";
    const std::string dumps = " --dump 0x80001000:4:/nonexistent/dump.bin --dump 0x80001000:4:" + good.string() + " ";
    struct Case {
        const char* name;
        int status;
        std::string run_says;
    };
    for (const Case& c : {Case{"uart", 1, "spin: branch to itself"}, Case{"faults", 3, "unmapped read at 0x90000008"}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(good);
        const Result r = run_command("--link-elf " + fixture(c.name) + dumps + fixture(c.name));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.run_says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nselvark-sim: cannot write /nonexistent/dump.bin: No such file or directory\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(good).size(), 4u) << "the other dump is still written";
    }
}

TEST(SimCommand, HelpPrintsTheUsage)
{
    const Result r = run_command("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: selvark-sim [options] IMAGE", 0), 0u) << r.out;
}

} // namespace
} // namespace selvark::sim
