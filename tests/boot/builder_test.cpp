// The image builder as a user meets it: what it refuses, what it packs, and
// that the same input always gives the same image.
#include "pack.hpp"
#include "images.hpp"
#include "run_command.hpp"
#include "streams.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

// POSIX leaves the declaration of environ to the program. It is passed to posix_spawn, so the
// spawned build gets the environment of this process.
extern char** environ;

namespace fs = std::filesystem;
using selvark::Bytes;
using selvark::test::read_bytes;
using selvark::test::run_command;
using selvark::test::write_bytes;

namespace {

// The loader sits at 0x82000000 and the kernel is unpacked from 0x80001000, which leaves 0x1FFF000
// bytes. Refusal messages quote this number in full, so the texts in the tables below change with
// it.
constexpr std::uint32_t kernel_room = 33550336;
// Must agree with the reserve the image is linked with, because the tests derive the largest
// stream from it: 33550336 - 524288 = 33026048 bytes remain for the loader's overhead and the
// stream together.
constexpr std::uint32_t copy_reserve = 512 * 1024;

// The C++ standard fixes the output of mt19937 for a given seed, so the bytes are the same on
// every run and a failure can be repeated. Random bytes hardly compress, which several tests rely
// on.
Bytes random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// Decodes a stream whose header gives the size and which must carry no end marker.
Bytes decode_without_end_marker(const Bytes& stream)
{
    // Takes the stream apart by hand: properties from byte 0, the little-endian size from bytes 5
    // to 12, data from byte 13. The stream must have at least that header. The dictionary size in
    // the header is not used; 64 MiB is more than the largest kernel.
    lzma_options_lzma opt{};
    opt.dict_size = 1u << 26;
    opt.lc = stream[0] % 9;
    opt.lp = stream[0] / 9 % 5;
    opt.pb = stream[0] / 45;
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
        size |= std::uint64_t{stream[5 + i]} << (8 * i);
    lzma_set_ext_size(opt, size);
    // Without the flag that allows an end marker, liblzma reports a stream that carries one as an
    // error, which is how this function proves that there is none.
    opt.ext_flags = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_decoder(&s, filters), LZMA_OK);
    // The buffer is as large as the header says, so this is meant for streams whose header is
    // known to be plausible.
    Bytes out(size);
    s.next_in = stream.data() + 13;
    s.avail_in = stream.size() - 13;
    s.next_out = out.data();
    s.avail_out = out.size();
    // Input and output are complete in memory, so a single call has to finish the stream; any
    // other result is a failure.
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    // After an error the result shrinks to what was really decoded, so the caller's comparison
    // fails as well.
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

// A stream of size bytes whose header declares 1000 bytes: all-zero code
// decodes as literal zeros, so the loader takes it and never reads the long
// tail, and it boots in moments whatever its size.
Bytes long_tail_stream(std::size_t size)
{
    Bytes stream = selvark::test::header(0x5D, 1000);
    stream.resize(size, 0);
    return stream;
}

// The loader's bytes in front of the stream, from the builder's figures.
std::size_t loader_overhead(const std::string& figures)
{
    // The blanks belong to the label, so a change to the column layout of the figures shows up as
    // a failure here. The number is read up to the first character that is not a digit.
    const std::string label = "loader overhead          ";
    const auto at = figures.find(label);
    EXPECT_NE(at, std::string::npos) << figures;
    return at == std::string::npos ? 0 : std::stoul(figures.substr(at + label.size()));
}

// The stream is a temporary and is closed at the end of its statement. That matters, as a script
// still open for writing may be refused when it is started.
void write_script(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << "#!/bin/sh\n" << text << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

// Gives each test a scratch folder with an empty "out" in it, the default target of build(). SetUp
// makes the folder and TearDown removes it with everything the test put there, so tests can write
// freely below dir.
class Builder : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = selvark::test::test_scratch_dir("builder-");
        fs::create_directories(dir / "out");
    }
    void TearDown() override { fs::remove_all(dir); }

    // An empty out means dir / "out", which is also the folder expect_refusal inspects; a build
    // sent elsewhere needs its own check.
    selvark::test::CommandResult build(std::vector<std::string> args, const fs::path& out = {})
    {
        return selvark::test::run_builder(std::move(args), out.empty() ? dir / "out" : out);
    }
    // A second call with the same name replaces the file, which the loops over cases use to give
    // each case its input under one path.
    fs::path file(const std::string& name, const Bytes& bytes)
    {
        write_bytes(dir / name, bytes);
        return dir / name;
    }
    // The folder has to be entirely empty, not just free of the three images, so a forgotten work
    // folder is reported too. The folder itself must exist, or the iterator throws.
    void expect_no_image(const fs::path& out)
    {
        for (const char* name : {"loader.elf", "loader.bin", "loader-link.elf"})
            EXPECT_FALSE(fs::exists(out / name)) << name << " left behind";
        for (const auto& entry : fs::directory_iterator(out))
            ADD_FAILURE() << "left behind: " << entry.path();
    }
    // A refused build: exit 1, one line that says it, no image.
    void expect_refusal(const selvark::test::CommandResult& r, const std::string& says)
    {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        expect_no_image(dir / "out");
    }
    // The size of the largest stream whose image and copy reserve still end
    // at the loader. The copy ends at the stream's end rounded up to 32, plus
    // the reserve, and the room less the reserve is a multiple of 32: one
    // byte more always costs a step.
    std::size_t largest_stream_that_fits()
    {
        // If this were not a multiple of 32, the last partial step could hold more bytes and the
        // size computed below would not be the exact limit.
        static_assert((kernel_room - copy_reserve) % 32 == 0);
        // The stream is embedded last, so the overhead in front of it can be measured with a small
        // kernel and then applied to a stream of any size. The build leaves its image in "out",
        // which the next build there replaces.
        const auto small = build({"--kernel", file("small", random_bytes(1000, 12)).string()});
        EXPECT_EQ(small.status, 0) << small.err;
        return kernel_room - copy_reserve - loader_overhead(small.out);
    }

    fs::path dir;
};

struct Refusal {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the input file below
    Bytes input;
    const char* says;  // the message names the file and this limit or reason
};

TEST_F(Builder, RefusesBadInputWithOneLineAndLeavesNoImage)
{
    // One byte over the limit. Zeros pack to very little, so the refusal has to come from the
    // unpacked size and not from the size of the image.
    Bytes too_big(kernel_room + 1, 0);
    Bytes bad_data = random_bytes(200, 1);
    bad_data[0] = 0x5D;  // plausible properties, garbage behind
    Bytes bad_props = selvark::test::unknown_size_stream(random_bytes(100, 2));
    bad_props[0] = 225;
    // The byte is 44: 44 % 9 = 8 and 44 / 9 = 4. That is below 225 and so valid for the loader,
    // but liblzma handles lc + lp up to 4 only.
    Bytes wide_props = selvark::test::header(8 + 9 * 4, 1000);  // lc 8, lp 4: the loader takes it
    wide_props.resize(100, 0);
    const std::vector<Refusal> cases = {
        {"empty kernel", {"--kernel", "@"}, {}, "is empty"},
        {"kernel over the room", {"--kernel", "@"}, too_big, "larger than 33550336 bytes"},
        {"stream under 13 bytes", {"--kernel-lzma", "@"}, Bytes(12, 0x5D), "13-byte"},
        {"stream under 13 bytes unchecked", {"--kernel-lzma", "@", "--no-check"}, Bytes(12, 0x5D), "13-byte"},
        {"stream that does not decode", {"--kernel-lzma", "@"}, bad_data, "does not unpack"},
        {"stream with bad properties", {"--kernel-lzma", "@"}, bad_props, "does not unpack"},
        {"stream over the room", {"--kernel-lzma", "@"}, selvark::test::unknown_size_stream(too_big),
         "unpacks to more than 33550336 bytes, the room below the loader at 0x82000000"},
        {"stream that unpacks to nothing", {"--kernel-lzma", "@"}, selvark::test::unknown_size_stream({}),
         "unpacks to 0 bytes, an empty kernel"},
        {"stream of a declared 0 bytes", {"--kernel-lzma", "@"},
         selvark::test::pack({}, {1, 2, 2}, selvark::test::framing::known_size_no_marker),
         "unpacks to 0 bytes, an empty kernel"},
        {"image whose boot copy passes the loader", {"--kernel-lzma", "@", "--no-check"}, long_tail_stream(kernel_room),
         "bytes at boot (the image and its copy reserve), more than the 33550336 bytes from its load address "
         "0x80001000 up to the loader at 0x82000000"},
        {"stream liblzma cannot check", {"--kernel-lzma", "@"}, wide_props,
         "liblzma cannot check a stream with lc + lp above 4 (CHECK=0 / --no-check embeds it unchecked)"},
        {"properties liblzma cannot pack", {"--kernel", "@", "--lc", "4", "--lp", "1"}, Bytes(64, 1), "lc + lp <= 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = file("input", c.input);
        const fs::path out = dir / "out";
        // A stale image from an earlier build must not survive a refusal either.
        write_bytes(out / "loader.elf", {1, 2, 3});
        write_bytes(out / "loader.bin", {1, 2, 3});
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a == "@")
                a = input.string();
        const auto r = build(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(input.string()), std::string::npos) << r.err;
        const auto says = r.err.find(c.says);
        EXPECT_NE(says, std::string::npos) << r.err;
        // The reason must not appear twice in the message. Where it is missing altogether, says is
        // npos and says + 1 wraps to 0, so the search repeats from the start and the failure is
        // reported once, above.
        EXPECT_EQ(r.err.find(c.says, says + 1), std::string::npos) << "said twice: " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        expect_no_image(out);
    }
}

TEST_F(Builder, RefusesMissingInputAndWrongOptions)
{
    const fs::path missing = dir / "no-such-kernel";
    const std::string kernel = file("kernel", random_bytes(1000, 7)).string();
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // One entry for each way a command line can be wrong: files that cannot be read, too few or
    // too many inputs, unknown options, and values that are out of range, malformed, missing or
    // repeated.
    const std::vector<Case> cases = {
        {{"--kernel", missing.string()}, "no-such-kernel"},
        {{"--kernel-lzma", missing.string()}, "no-such-kernel"},
        {{"--kernel", dir.string()}, "directory"},
        {{}, "exactly one of"},
        {{"--kernel", "a", "--kernel-lzma", "b"}, "exactly one of"},
        {{"--frobnicate", "1", "--kernel", kernel}, "unknown option '--frobnicate'"},
        {{"--kernel", kernel, "--lc", "9"}, "--lc takes a number from 0 to 8"},
        {{"--kernel", kernel, "--pb", "-1"}, "--pb takes a number"},
        {{"--kernel", kernel, "--ram-size", "bad"}, "--ram-size takes a byte count"},
        {{"--kernel", kernel, "--lc"}, "--lc needs a value"},
        {{"--kernel", kernel, "--kernel", kernel}, "--kernel is given more than once"},
    };
    const fs::path out = dir / "out";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        // Whatever is wrong, an image from an earlier build into the same
        // folder must not pass for this build's.
        ASSERT_TRUE(selvark::test::build_image(out, {"--kernel", kernel}));
        auto args = c.args;
        // The --out pair goes in front so that the case ending in "--lc" really ends the command
        // line; anything behind it would be taken for its value.
        args.insert(args.begin(), {SELVARK_BUILD_TOOL, "--out", out.string()});
        expect_refusal(run_command(args), c.says);
    }
}

TEST_F(Builder, NeverOverwritesOrRemovesItsInput)
{
    const Bytes kernel = random_bytes(2000, 8);
    const fs::path out = dir / "out";
    // Describes where the input lies and under which name the builder hears of it. The two differ
    // where a link or another spelling of the path hides that the input is one of the build's
    // outputs.
    struct Case {
        const char* name;
        const char* option;
        fs::path input;         // where the input is written...
        fs::path given;         // ... and how the command line names it
        fs::path hard_link;     // if set: another name of the input
        std::vector<std::string> more;
        const char* says;
        // The default lets the cases that need nothing in front leave this field out.
        std::vector<std::string> front = {}; // before the input's option
    };
    const char* const same = "are the same file: the build would overwrite its own input (choose another --out)";
    // The first five cases must be refused because input and output are one file. The others are
    // refused for another reason, and there the removal of stale images is what could take the
    // input with it.
    const std::vector<Case> cases = {
        {"kernel named as the raw image", "--kernel", out / "loader.bin", out / "loader.bin", {}, {}, same},
        {"stream named as the image file", "--kernel-lzma", out / "loader.elf", out / "loader.elf", {}, {}, same},
        {"another spelling of the path", "--kernel", out / "loader-link.elf", out / ".." / "out" / "loader-link.elf",
         {}, {}, same},
        {"a hard link of the input", "--kernel", dir / "kernel", dir / "kernel", out / "loader.elf", {}, same},
        {"a symbolic link to the output", "--kernel", out / "loader.bin", dir / "link", {}, {}, same},
        {"another refusal", "--kernel", out / "loader.bin", out / "loader.bin", {}, {"--lc", "9"}, "--lc takes"},
        // A wrong option must not hide the input behind it from the cleanup.
        {"an unknown option in front", "--kernel", out / "loader.bin", out / "loader.bin", {}, {},
         "unknown option '--verbose'", {"--out", out.string(), "--verbose"}},
        {"the input given first of two", "--kernel", out / "loader.elf", out / "loader.elf", {}, {"--kernel", "k"},
         "--kernel is given more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Creating a link fails if its name is already taken, so the output folder and the
        // symbolic link of the case before are cleared first.
        fs::remove_all(out);
        fs::remove(dir / "link");
        fs::create_directories(out);
        // The input has to be valid for its option, or the refusal could come from its content
        // instead of from its name.
        const Bytes input = std::string(c.option) == "--kernel" ? kernel : selvark::test::unknown_size_stream(kernel);
        write_bytes(c.input, input);
        // The link is made after the input is written, since a hard link needs an existing file to
        // point at.
        if (!c.hard_link.empty())
            fs::create_hard_link(c.input, c.hard_link);
        if (c.given.filename() == "link")
            fs::create_symlink(c.input, c.given);
        // The arguments in front come before the input's option, so the parser meets the wrong one
        // while it has not yet seen the input.
        std::vector<std::string> args = c.front;
        args.insert(args.end(), {c.option, c.given.string()});
        args.insert(args.end(), c.more.begin(), c.more.end());
        const auto r = build(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // expect_no_image cannot be used here, because the input often lies in the output folder
        // itself. What counts is that it is still there with its bytes unchanged.
        ASSERT_TRUE(fs::exists(c.input));
        EXPECT_EQ(read_bytes(c.input), input);
    }
}

// A build stopped by a signal, while a tool runs or while it packs, removes
// its work folder and leaves no image; the tool it ran is stopped too.
TEST_F(Builder, AStoppedBuildLeavesNoWorkFolderAndNoImage)
{
    const fs::path out = dir / "out";
    const fs::path tool_pid = dir / "tool.pid";
    const fs::path slow_ld = dir / "slow-ld";
    // The shell writes its own process number and then becomes sleep through exec, which keeps
    // that number. The file therefore names the process that is still running when the signal
    // arrives, with no shell in between.
    write_script(slow_ld, "echo $$ >\"" + tool_pid.string() + "\"\nexec sleep 60");
    // Random bytes pack slowly: seconds for this size.
    const fs::path big = file("big", random_bytes(8u << 20, 9));
    const fs::path small = file("small", random_bytes(1000, 10));
    struct Case {
        const char* name;
        int signal;
        bool in_tool;  // or else while packing
    };
    const std::vector<Case> cases = {
        {"SIGTERM while a tool runs", SIGTERM, true},
        {"SIGINT while a tool runs", SIGINT, true},
        {"SIGTERM while packing", SIGTERM, false},
        {"SIGINT while packing", SIGINT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(tool_pid);
        // A stale image from before must be gone after the interrupted build as well.
        write_bytes(out / "loader.elf", {1, 2, 3});
        std::vector<std::string> args{SELVARK_BUILD_TOOL, "--out", out.string()};
        if (c.in_tool)
            args.insert(args.end(), {"--kernel", small.string(), "--ld", slow_ld.string()});
        else
            args.insert(args.end(), {"--kernel", big.string()});
        // The pointers refer to the strings in args, so args must not change from here until the
        // process is started. The null pointer at the end is required by posix_spawn.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The build starts with the signals' default actions, whatever this process does.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A signal ignored by the parent stays ignored in a started program, as SIGINT may be when
        // the tests run in the background. The build would then survive the signal and waitpid
        // below would wait for its normal end.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, c.signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);

        // The work folder tells that the build has begun. With 8 MiB of random bytes to pack, it
        // is then still busy for long enough to be hit by the signal.
        auto work_folder_made = [&] {
            for (const auto& entry : fs::directory_iterator(out))
                if (entry.path().filename().string().starts_with(".selvark-build-"))
                    return true;
            return false;
        };
        // The shell creates the file empty before echo fills it, so existence alone is not enough:
        // the process number is read from it later.
        auto ready = [&] { return c.in_tool ? fs::exists(tool_pid) && fs::file_size(tool_pid) > 0 : work_folder_made(); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // EXPECT rather than ASSERT, so that the build is still signalled and waited for below
        // instead of being left running.
        EXPECT_TRUE(ready()) << "the build never got there";
        kill(pid, c.signal);
        int status = 0;
        waitpid(pid, &status, 0);
        // The build must die of the signal itself, not catch it and exit with a status, so that
        // whoever started it can tell it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        expect_no_image(out);
        if (c.in_tool) {
            const pid_t tool = std::stoi(std::string(std::istreambuf_iterator<char>(std::ifstream(tool_pid).rdbuf()), {}));
            // Signal 0 delivers nothing and just asks whether the process exists. An ended process
            // counts as existing until it has been waited for, so the tool must be gone completely
            // by now.
            EXPECT_NE(kill(tool, 0), 0) << "the tool still runs";
            // Should the tool have survived, it is stopped here and does not sleep on after the
            // test.
            kill(tool, SIGKILL);
        }
    }
}

// --ld and --objcopy take a command found on PATH or a path from where the
// user stands, and what a failing tool says reaches the builder's one line.
TEST_F(Builder, RunsTheToolsAsTyped)
{
    const fs::path ran = dir / "ran";
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "tools");
    write_script(dir / "bin" / "stand-in-ld", "echo ld >>\"" + ran.string() + "\"\nexec " SELVARK_LD " \"$@\"");
    write_script(dir / "tools" / "stand-in-objcopy",
                 "echo objcopy >>\"" + ran.string() + "\"\nexec " SELVARK_OBJCOPY " \"$@\"");
    // Its single line on the error output has to come back at the end of the builder's own
    // message.
    write_script(dir / "bin" / "failing-ld", "echo 'failing-ld: nothing to link today' >&2\nexit 1");
    const fs::path kernel = file("kernel", random_bytes(1000, 11));
    struct Case {
        const char* name;
        std::vector<std::string> tools;
        int status;
        const char* says;  // on the error output
        bool stand_ins_ran;
    };
    const std::vector<Case> cases = {
        {"a command on PATH and a relative path", {"--ld", "stand-in-ld", "--objcopy", "tools/stand-in-objcopy"}, 0,
         "", true},
        {"a tool that fails", {"--ld", "failing-ld"}, 1,
         "'failing-ld' failed while linking the image: failing-ld: nothing to link today\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(ran);
        // Run from dir, with dir/bin on PATH.
        std::vector<std::string> args{"/bin/sh", "-c", "cd \"$0\" && PATH=\"$0/bin:$PATH\" exec \"$@\"", dir.string(),
                                      SELVARK_BUILD_TOOL, "--kernel", kernel.string(), "--out", "out"};
        args.insert(args.end(), c.tools.begin(), c.tools.end());
        const auto r = run_command(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The empty text of the successful case is found in any output; there the line count
        // below, which must be 0, does the checking.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 0 ? 0 : 1) << r.err;
        const std::string said = fs::exists(ran) ? std::string(std::istreambuf_iterator<char>(std::ifstream(ran).rdbuf()), {}) : "";
        EXPECT_EQ(said.find("ld\n") != std::string::npos, c.stand_ins_ran) << said;
        EXPECT_EQ(said.find("objcopy\n") != std::string::npos, c.stand_ins_ran) << said;
        if (c.status == 0)
            EXPECT_TRUE(fs::exists(dir / "out" / "loader.elf"));
        else
            expect_no_image(dir / "out");
    }
}

// The boot firmware loads the image at 0x80001000 and the entry routine
// copies it with its reserve forward to 0x82000000: the largest image whose
// copy ends at 0x82000000 builds and boots, one byte more is refused,
// whichever way the stream came in and whatever the RAM.
TEST_F(Builder, RefusesAnImageWhoseBootCopyPassesTheLoader)
{
    const std::size_t largest = largest_stream_that_fits();
    const fs::path fits = file("fits", long_tail_stream(largest));
    // The largest copy fills the loader's side up to 0x83FFF000. RAM of 64 MiB ends at 0x84000000,
    // just 4096 bytes further, too little for the 31960 bytes of probability cells that properties
    // 0x5D need; 128 MiB leaves space for them.
    const auto built = build({"--kernel-lzma", fits.string(), "--no-check", "--ram-size", "128MiB"});
    ASSERT_EQ(built.status, 0) << built.err;
    // 0x82000000 plus the full room of 0x1FFF000 bytes is 0x83FFF000, so this line shows that the
    // copy reaches the limit exactly.
    EXPECT_NE(built.out.find("copy_limit .. cells end  0x83fff000 .."), std::string::npos) << built.out;
    const auto boots = run_command(
        {SELVARK_SIM_TOOL, (dir / "out" / "loader.elf").string(), "--to-kernel", "--ram-size", "128MiB"});
    EXPECT_EQ(boots.status, 0) << boots.err;
    EXPECT_NE(boots.err.find("kernel entered at 0x80001000; CRC-32 of its 1000 unpacked bytes"), std::string::npos)
        << boots.err;

    const fs::path over = file("over", long_tail_stream(largest + 1));
    // The largest stream ends exactly on a multiple of 32, so one byte more costs a whole step:
    // 33550336 + 32 = 33550368 bytes.
    const std::string says = "copies " + std::to_string(kernel_room + 32) +
                             " bytes at boot (the image and its copy reserve), more than the 33550336 bytes from "
                             "its load address 0x80001000 up to the loader at 0x82000000";
    // The limit is the distance between the load address and the loader, so neither less nor more
    // RAM may change the refusal or its numbers.
    for (const auto& ram : {"128MiB", "64MiB", "480MiB"}) {
        SCOPED_TRACE(ram);
        const auto r = build({"--kernel-lzma", over.string(), "--no-check", "--ram-size", ram});
        EXPECT_NE(r.err.find(over.string()), std::string::npos) << r.err;
        expect_refusal(r, says);
    }
}

// Packed by the builder or checked, a stream of random bytes passes the
// limit as well (this takes some seconds: random bytes pack slowly).
TEST_F(Builder, RefusesABootCopyPastTheLoaderWhicheverWayTheStreamCameIn)
{
    // Below the limit of 33550336 unpacked bytes, so the kernel's own size is no reason to refuse
    // it.
    const Bytes kernel = random_bytes(32'700'000, 13);
    const Bytes stream = selvark::test::pack(kernel, {0, 0, 0}, selvark::test::framing::known_size_no_marker, 0);
    // These bounds pin down the reason for the refusal. Above 33026048 bytes the stream passes the
    // limit with its reserve, whatever the loader adds; up to the room it is not too large taken
    // by itself.
    ASSERT_GT(stream.size(), kernel_room - copy_reserve);
    ASSERT_LE(stream.size(), kernel_room);
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"checked stream", {"--kernel-lzma", file("stream", stream).string()}},
        {"kernel", {"--kernel", file("kernel", kernel).string()}},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        auto with_ram = args;
        with_ram.insert(with_ram.end(), {"--ram-size", "128MiB"});
        expect_refusal(build(with_ram), "bytes at boot (the image and its copy reserve), more than the 33550336 bytes");
    }
}

// The linker script holds the rule itself: should the builder's reckoning
// of the copy ever fall short of the link's, the link refuses, and the user
// reads why on one line.
TEST_F(Builder, TheLinkRefusesACopyPastTheLoaderToo)
{
    // The builder's own reckoning accepts this stream, as it exactly fits. A refusal below can
    // therefore only come from the link.
    const fs::path fits = file("fits", long_tail_stream(largest_stream_that_fits()));
    const fs::path scripts = dir / "scripts";
    fs::create_directories(scripts);
    fs::copy_file(fs::path(SELVARK_BOOT_DIR) / "platform.ld", scripts / "platform.ld");
    std::ifstream original(fs::path(SELVARK_BOOT_DIR) / "loader.ld");
    std::string script(std::istreambuf_iterator<char>(original), {});
    // The line is looked up word for word, so rewording it in the linker script stops the test at
    // the ASSERT below until this text is brought in line.
    const std::string copy_limit = "copy_limit = ALIGN(packed_end, 32) + copy_reserve;";
    const auto at = script.find(copy_limit);
    ASSERT_NE(at, std::string::npos);
    // The empty addition is the control: it shows that a copy of the script in another folder
    // links as usual. Only then does the refusal with 32 more bytes say something about the rule.
    for (const char* longer : {"", " + 32"}) {
        SCOPED_TRACE(longer);
        std::string drifted = script;
        // size() - 1 is the position of the semicolon, so the addition lands inside the
        // expression: "+ copy_reserve + 32;".
        drifted.insert(at + copy_limit.size() - 1, longer);
        std::ofstream(scripts / "loader.ld") << drifted;
        const auto r = build({"--kernel-lzma", fits.string(), "--no-check", "--ram-size", "128MiB", "--loader-script",
                              (scripts / "loader.ld").string()});
        if (*longer == '\0') {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_NE(r.err.find("failed while linking the image: "), std::string::npos) << r.err;
        expect_refusal(r, "the image and its copy reserve do not fit below the loader at 0x82000000");
    }
}

TEST_F(Builder, AcceptsWhatFitsAndWhatTheLoaderDecides)
{
    // These cases lie on the accepted side of the limits: a kernel of exactly 33550336 bytes
    // passes where one byte more is refused, and so does lc + lp = 4. With --no-check, streams
    // that the loader will reject at boot still build, so that its error messages can be tried.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        // Packers often write "size unknown" with an end marker: fine when it fits.
        {"unknown size", {"--kernel-lzma", file("alone", selvark::test::unknown_size_stream(random_bytes(5000, 3))).string()}},
        // Damaged streams can be injected on purpose; the loader then reports them.
        {"unchecked damage", {"--kernel-lzma", file("damaged", Bytes(13, 0x5D)).string(), "--no-check"}},
        {"unchecked properties", {"--kernel-lzma", file("props", Bytes(40, 0xFF)).string(), "--no-check"}},
        {"one byte kernel", {"--kernel", file("one", Bytes(1, 0x42)).string(), "--lc", "0", "--lp", "0", "--pb", "0"}},
        {"kernel filling the room", {"--kernel", file("room", Bytes(kernel_room, 0)).string()}},
        // liblzma checks lc + lp up to 4.
        {"checked lc + lp = 4", {"--kernel-lzma", file("wide", selvark::test::pack(random_bytes(3000, 15), {3, 1, 2},
                                  selvark::test::framing::known_size_no_marker)).string()}},
        {"checked stream filling the room",
         {"--kernel-lzma", file("room.lzma", selvark::test::unknown_size_stream(Bytes(kernel_room, 0))).string()}},
        // Unchecked, only the 13-byte header is required.
        {"unchecked stream that unpacks to nothing",
         {"--kernel-lzma", file("nothing", selvark::test::unknown_size_stream({})).string(), "--no-check"}},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        const auto r = build(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(dir / "out" / "loader.elf"));
        EXPECT_TRUE(fs::exists(dir / "out" / "loader.bin"));
        EXPECT_TRUE(fs::exists(dir / "out" / "loader-link.elf"));
    }
}

TEST_F(Builder, PacksWithTrueSizeNoEndMarkerAndEmbedsTheStreamLast)
{
    const Bytes kernel = read_bytes(SELVARK_MIPS_SAMPLE);
    ASSERT_GT(kernel.size(), 100000u);
    const auto r = build({"--kernel", file("kernel", kernel).string()});
    ASSERT_EQ(r.status, 0) << r.err;

    std::string error;
    // Packed a second time in this process with the default properties. Comparing it with the
    // image works because the same input gives the same stream.
    const auto packed = selvark::pack_kernel(kernel, {}, &error);
    ASSERT_TRUE(packed) << error;
    const Bytes& s = *packed;
    EXPECT_EQ(s[0], 0x6D);  // lc 1, lp 2, pb 2
    // The dictionary size is stored with its lowest byte first. The top byte is widened to an
    // unsigned type before the shift, since shifting it by 24 as an int could reach the sign bit.
    const std::uint32_t dict = s[1] | s[2] << 8 | s[3] << 16 | std::uint32_t{s[4]} << 24;
    // With a dictionary at least as large as the kernel, a match may reach back to any earlier
    // byte of it.
    EXPECT_GE(dict, kernel.size());
    const Bytes size_field(s.begin() + 5, s.begin() + 13);
    Bytes expected_size(8, 0);
    // The loop fills the low four bytes of the field and the upper four stay 0. A size of 0x1ABCD
    // would be stored as CD AB 01 00 and four zeros.
    for (int i = 0; i < 4; ++i)
        expected_size[i] = static_cast<std::uint8_t>(kernel.size() >> (8 * i));
    EXPECT_EQ(size_field, expected_size);
    EXPECT_EQ(decode_without_end_marker(s), kernel);

    // The raw image ends with exactly that stream.
    const Bytes image = read_bytes(dir / "out" / "loader.bin");
    // Besides the check itself, this keeps image.end() - s.size() within the image.
    ASSERT_GT(image.size(), s.size());
    EXPECT_TRUE(std::equal(s.begin(), s.end(), image.end() - s.size()));
    EXPECT_NE(r.out.find("unpacked kernel          " + std::to_string(kernel.size()) + " bytes"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("packed kernel            " + std::to_string(s.size()) + " bytes"), std::string::npos)
        << r.out;
}

TEST_F(Builder, ReportsTheUnpackedSizeItKnows)
{
    // Builds a header with the given size in front of zeros; the four dictionary bytes are set to
    // values that would give a clearly different number if they were taken for the size.
    auto field = [](std::uint64_t size) {
        // Bytes a wrong offset into the header would read instead.
        Bytes stream = selvark::test::header(0x5D, size);
        stream[1] = 0x77, stream[2] = 0x66, stream[3] = 0x55, stream[4] = 0x44;
        stream.resize(64, 0);
        return stream;
    };
    struct Case {
        const char* name;
        Bytes stream;
        bool check;
        const char* says;
    };
    // 0x0123ABCD is 19114957. 0x100000010 is 4294967312, whose low 32 bits are 0x10 = 16. A size
    // of all ones means unknown: unchecked, the builder can only say so, while checking unpacks
    // the stream and yields the true 5000.
    const std::vector<Case> cases{
        {"header's size, unchecked", field(0x0123ABCD), false, "19114957 bytes"},
        {"header's size past 32 bits, unchecked", field(0x100000010), false,
         "4294967312 bytes declared, of which the loader takes the low 32 bits: 16"},
        {"end marker, unchecked", field(~std::uint64_t{0}), false, "unknown (end marker)"},
        {"end marker, checked", selvark::test::unknown_size_stream(random_bytes(5000, 6)), true, "5000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--kernel-lzma", file("stream", c.stream).string()};
        if (!c.check)
            args.push_back("--no-check");
        const auto r = build(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The line feed at the end is part of the match, so the figure must stop there with
        // nothing further on the line.
        EXPECT_NE(r.out.find(std::string("unpacked kernel          ") + c.says + "\n"), std::string::npos) << r.out;
    }
}

TEST_F(Builder, PropertiesAreSettable)
{
    const Bytes kernel = random_bytes(3000, 4);
    const auto r = build({"--kernel", file("kernel", kernel).string(), "--lc", "3", "--lp", "0", "--pb", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string error;
    const auto packed = selvark::pack_kernel(kernel, {3, 0, 2}, &error);
    ASSERT_TRUE(packed);
    // lc 3, lp 0 and pb 2 give (2 * 5 + 0) * 9 + 3 = 93 = 0x5D, different from the default 0x6D,
    // so options that were ignored would be noticed.
    EXPECT_EQ((*packed)[0], 0x5D);
    const Bytes image = read_bytes(dir / "out" / "loader.bin");
    EXPECT_TRUE(std::equal(packed->begin(), packed->end(), image.end() - packed->size()));
}

TEST_F(Builder, SameInputGivesBitIdenticalImage)
{
    const fs::path kernel = file("kernel", random_bytes(20000, 5));
    // The two builds go to different folders, so an output path or a build time that found its way
    // into one of the files could show up as a difference.
    fs::create_directories(dir / "again");
    ASSERT_EQ(build({"--kernel", kernel.string()}).status, 0);
    ASSERT_EQ(build({"--kernel", kernel.string()}, dir / "again").status, 0);
    for (const char* name : {"loader.elf", "loader.bin", "loader-link.elf"})
        EXPECT_EQ(read_bytes(dir / "out" / name), read_bytes(dir / "again" / name)) << name;
}

}  // namespace
