// Inputs that never end or cannot be read: the image builder, the board's
// command and the benchmarks stop with one line naming the file and the limit
// or the system's reason, without reading on until memory runs out.
#include "images.hpp"
#include "run_command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A FIFO with a writer that keeps writing until the reader goes away; the
// writer is stopped with the test, and gives up by itself after two minutes.
class EndlessFifo {
public:
    explicit EndlessFifo(const fs::path& path)
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            ADD_FAILURE() << "cannot make the FIFO " << path;
        const std::string p = path.string();
        std::vector<const char*> argv{"/usr/bin/timeout", "120", "/bin/sh", "-c", "exec cat /dev/zero >\"$0\"",
                                      p.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0)
            ADD_FAILURE() << "cannot start the FIFO's writer";
    }
    ~EndlessFifo()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    EndlessFifo(const EndlessFifo&) = delete;
    EndlessFifo& operator=(const EndlessFifo&) = delete;

private:
    pid_t pid_ = -1;
};

enum class Input { zeros, fifo, unreadable, directory, missing, oversized };

struct Case {
    const char* name;
    std::vector<std::string> args; // "@" stands for the input, "IMAGE" for a built image
    Input input;
    const char* says; // besides the input's name
};

class InputLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = selvark::test::test_scratch_dir("limits-");
        fs::create_directories(dir / "out");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs each case's command on its input: a refusal on one line, exit 1.
    void expect_refusals(const std::string& tool, const std::vector<Case>& cases)
    {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::path input;
            std::optional<EndlessFifo> writer;
            switch (c.input) {
            case Input::zeros: input = "/dev/zero"; break;
            case Input::unreadable: input = "/proc/self/mem"; break;
            case Input::directory: input = dir; break;
            case Input::missing: input = dir / "missing"; break;
            case Input::oversized:
                // Sparse: one byte more than a kernel can be, at no cost in disk.
                input = dir / "oversized";
                std::ofstream(input).close();
                fs::resize_file(input, 33550336 + 1);
                break;
            case Input::fifo:
                input = dir / "fifo";
                fs::remove(input);
                writer.emplace(input);
                break;
            }
            std::vector<std::string> args{tool};
            for (const auto& a : c.args)
                args.push_back(a == "@" ? input.string() : a == "IMAGE" ? (dir / "loader.elf").string() : a);
            // Bounds that only a tool reading on without end reaches.
            const auto r = selvark::test::run_command_bounded(args, 60, 3072);
            writer.reset();
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(input.string()), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }

    fs::path dir;
};

TEST_F(InputLimits, BuilderReadsAtMostTheRoom)
{
    const std::vector<std::string> out{"--out", (dir / "out").string()};
    auto with_out = [&](std::vector<std::string> args) {
        args.insert(args.end(), out.begin(), out.end());
        return args;
    };
    expect_refusals(SELVARK_BUILD_TOOL,
                    {
                        {"kernel from /dev/zero", with_out({"--kernel", "@"}), Input::zeros, "larger than 33550336 bytes"},
                        {"stream from /dev/zero", with_out({"--kernel-lzma", "@"}), Input::zeros, "larger than 33550336 bytes"},
                        {"kernel from a FIFO", with_out({"--kernel", "@"}), Input::fifo, "larger than 33550336 bytes"},
                        {"stream from a FIFO", with_out({"--kernel-lzma", "@", "--no-check"}), Input::fifo,
                         "larger than 33550336 bytes"},
                        {"kernel that cannot be read", with_out({"--kernel", "@"}), Input::unreadable, "Input/output error"},
                        {"stream that is a directory", with_out({"--kernel-lzma", "@"}), Input::directory, "Is a directory"},
                    });
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(InputLimits, BoardCommandReadsAtMostWhatAnImageCanBe)
{
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    expect_refusals(SELVARK_SIM_TOOL,
                    {
                        {"image from /dev/zero", {"@"}, Input::zeros, "larger than 67108864 bytes"},
                        {"image from a FIFO", {"@"}, Input::fifo, "larger than 67108864 bytes"},
                        {"linked loader from /dev/zero", {"--link-elf", "@", "IMAGE"}, Input::zeros,
                         "larger than 67108864 bytes"},
                        {"linked loader from a FIFO", {"--link-elf", "@", "IMAGE"}, Input::fifo,
                         "larger than 67108864 bytes"},
                        // A kernel is compared only after the boot: a refusal must come first.
                        {"kernel from /dev/zero", {"IMAGE", "--kernel", "@"}, Input::zeros, "larger than 33550336 bytes"},
                        {"kernel from a FIFO", {"IMAGE", "--kernel", "@"}, Input::fifo, "larger than 33550336 bytes"},
                        {"image that cannot be read", {"@"}, Input::unreadable, "Input/output error"},
                        {"kernel that is a directory", {"IMAGE", "--kernel", "@"}, Input::directory, "Is a directory"},
                    });
}

// A payload file is read as the tools read theirs, for each benchmark.
TEST_F(InputLimits, BenchmarksReadAtMostAKernel)
{
    for (const char* bench : {SELVARK_UNPACK_BENCH, SELVARK_BOOT_COST}) {
        SCOPED_TRACE(bench);
        expect_refusals(bench, {
                                   {"payload that is a directory", {"@"}, Input::directory, "Is a directory"},
                                   {"payload that does not exist", {"@"}, Input::missing, ""},
                                   {"payload from /dev/zero", {"@"}, Input::zeros, "33550336 bytes"},
                                   {"payload from a FIFO", {"@"}, Input::fifo, "33550336 bytes"},
                                   {"payload one byte over a kernel", {"@"}, Input::oversized, "33550336 bytes"},
                                   {"payload that cannot be read", {"@"}, Input::unreadable, "Input/output error"},
                               });
    }
}

}  // namespace
