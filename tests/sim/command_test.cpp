// selvark-sim as a user runs it.
#include "fixture.hpp"

#include "file_io.hpp"
#include "fixture_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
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

TEST(SimCommand, HelpPrintsTheUsage)
{
    const Result r = run_command("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: selvark-sim [options] IMAGE", 0), 0u) << r.out;
}

} // namespace
} // namespace selvark::sim
