// selvark-build: packs a kernel (or takes a packed stream), links the loader
// around it and writes the image file, the raw image and the linked loader.
#include "build_config.hpp"
#include "elf32.hpp"
#include "numbers.hpp"
#include "file_io.hpp"
#include "board_memory.hpp"
#include "cell_map.hpp"
#include "pack.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Handed to posix_spawn, so the tools inherit this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using selvark::Bytes;

namespace {

using selvark::memory::kernel_room;

// How every refusal that concerns the room names it.
const std::string room_text =
    std::to_string(kernel_room) + " bytes, the room below the loader at 0x82000000";

// link_image creates these names in the work folder; main moves them to the output folder on
// success and deletes them there on failure. A new output file has to be added here as well as in
// link_image.
const char* const image_names[] = {"loader.elf", "loader.bin", "loader-link.elf"};

// After parse_options exactly one of kernel and kernel_lzma is non-empty, and that choice selects
// the path through packed_stream. props matters just for the first, check just for the second.
struct Options {
    std::string kernel;
    std::string kernel_lzma;
    selvark::LzmaProperties props;
    bool check = true;
    std::uint64_t ram_size = selvark::memory::default_ram_size;
    std::string out = ".";
    std::string ld = selvark::build_config::ld;
    std::string objcopy = selvark::build_config::objcopy;
    std::string loader_archive = selvark::build_config::loader_archive;
    std::string loader_script = selvark::build_config::loader_script;
    std::string image_script = selvark::build_config::image_script;
};

// Carries the text of a refusal to main. It does not derive from std::exception, so main needs its
// own handler for it.
struct Failure {
    std::string message;
};

// Being noreturn, it lets callers such as read_input end on a refusal without a return statement.
[[noreturn]] void fail(std::string message)
{
    throw Failure{std::move(message)};
}

const char usage[] =
    "usage: selvark-build (--kernel FILE | --kernel-lzma FILE) [options]\n"
    "  --kernel FILE        raw kernel binary to pack (entered at 0x80001000)\n"
    "  --kernel-lzma FILE   LZMA-alone stream to embed unchanged\n"
    "  --lc N --lp N --pb N LZMA properties for --kernel (default 1, 2, 2)\n"
    "  --no-check           do not decode a --kernel-lzma stream to check it\n"
    "  --ram-size BYTES     the board's RAM from 0x80000000, which the image must fit\n"
    "                       (decimal, 0x hex or NMiB; default 64MiB)\n"
    "  --out DIR            where loader.elf, loader.bin and loader-link.elf go (default .)\n"
    "  --ld TOOL --objcopy TOOL\n"
    "                       cross tools: a command on PATH or a path (defaults from the build)\n"
    "  --loader-archive PATH --loader-script PATH --image-script PATH\n"
    "                       the loader's objects and linker scripts (defaults from the build)\n";

std::uint32_t parse_small(const std::string& option, const std::string& text, std::uint32_t max)
{
    const auto value = selvark::numbers::parse(text, max);
    if (!value)
        fail(option + " takes a number from 0 to " + std::to_string(max) + ", not '" + text + "'");
    return static_cast<std::uint32_t>(*value);
}

std::uint32_t parse_ram_size(const std::string& text)
{
    std::string problem;
    const auto size = selvark::memory::parse_ram_size(text, &problem);
    if (!size)
        fail(problem);
    return *size;
}

// A tool named with a folder is taken from where the user stands, although
// it runs in the work folder; a bare name is looked up on PATH.
std::string command_path(const std::string& typed)
{
    return typed.find('/') == std::string::npos ? typed : fs::absolute(typed).lexically_normal().string();
}

// The options that take a value, and what each sets; each may be given once.
struct ValueOption {
    std::string_view name;
    void (*set)(Options&, const std::string& value);
};
constexpr ValueOption value_options[] = {
    {"--kernel", [](Options& o, const std::string& v) { o.kernel = v; }},
    {"--kernel-lzma", [](Options& o, const std::string& v) { o.kernel_lzma = v; }},
    {"--lc", [](Options& o, const std::string& v) { o.props.lc = parse_small("--lc", v, 8); }},
    {"--lp", [](Options& o, const std::string& v) { o.props.lp = parse_small("--lp", v, 4); }},
    {"--pb", [](Options& o, const std::string& v) { o.props.pb = parse_small("--pb", v, 4); }},
    {"--ram-size", [](Options& o, const std::string& v) { o.ram_size = parse_ram_size(v); }},
    {"--out", [](Options& o, const std::string& v) { o.out = v; }},
    {"--ld", [](Options& o, const std::string& v) { o.ld = command_path(v); }},
    {"--objcopy", [](Options& o, const std::string& v) { o.objcopy = command_path(v); }},
    {"--loader-archive", [](Options& o, const std::string& v) { o.loader_archive = v; }},
    {"--loader-script", [](Options& o, const std::string& v) { o.loader_script = v; }},
    {"--image-script", [](Options& o, const std::string& v) { o.image_script = v; }},
};

const ValueOption* value_option(std::string_view arg)
{
    const auto found = std::find_if(std::begin(value_options), std::end(value_options),
                                    [&](const ValueOption& option) { return option.name == arg; });
    return found == std::end(value_options) ? nullptr : found;
}

// Reads every option even past a wrong one, so that the output folder is
// known whatever failed; *problem gets the first fault. An unknown option
// takes no value, so that a file named after it is still seen as an input.
// Without a value for --out the output folder is unknown: out is empty.
Options parse_options(int argc, char** argv, std::string* problem)
{
    Options o;
    auto note = [&](std::string why) {
        if (problem->empty())
            *problem = std::move(why);
    };
    std::vector<const ValueOption*> given;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (arg == "--no-check") {
            o.check = false;
            continue;
        }
        const ValueOption* option = value_option(arg);
        if (!option) {
            note("unknown option '" + arg + "' (see --help)");
            continue;
        }
        if (i + 1 >= argc) {
            note(arg + " needs a value (see --help)");
            if (arg == "--out")
                o.out.clear();
            break;
        }
        if (std::find(given.begin(), given.end(), option) != given.end())
            note(arg + " is given more than once");
        given.push_back(option);
        try {
            option->set(o, argv[++i]);
        } catch (const Failure& f) {
            note(f.message);
        }
    }
    if (o.kernel.empty() == o.kernel_lzma.empty())
        note("give exactly one of --kernel FILE and --kernel-lzma FILE (see --help)");
    return o;
}

// Every file the command line names: the build must never write or remove
// one of them, whatever option it was given to, or none.
std::vector<fs::path> named_files(int argc, char** argv)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (int i = 1; i < argc; ++i)
        if (fs::exists(argv[i], ec) && !fs::is_directory(argv[i], ec))
            files.emplace_back(argv[i]);
    return files;
}

// The input that is file itself, if any. Compares the files, not the names,
// so that another spelling of the path, a hard link or a symbolic link is
// caught too.
const fs::path* same_input(const fs::path& file, const std::vector<fs::path>& inputs)
{
    std::error_code ec;
    for (const auto& input : inputs)
        if (fs::equivalent(file, input, ec))
            return &input;
    return nullptr;
}

void refuse_outputs_that_are_inputs(const fs::path& out, const std::vector<fs::path>& inputs)
{
    for (const char* name : image_names)
        if (const fs::path* input = same_input(out / name, inputs))
            fail("'" + input->string() + "' and the output '" + (out / name).lexically_normal().string() +
                 "' are the same file: the build would overwrite its own input (choose another --out)");
}

// Removes the outputs of an earlier build, so that only a complete new image
// is ever found there; an input is never touched.
void remove_outputs(const fs::path& out, const std::vector<fs::path>& inputs)
{
    std::error_code ec;
    for (const char* name : image_names)
        if (!same_input(out / name, inputs))
            fs::remove(out / name, ec);
}

// Neither a kernel nor a stream can usefully be larger than the room.
Bytes read_input(const std::string& what, const std::string& path)
{
    try {
        return selvark::read_file(path, kernel_room);
    } catch (const selvark::FileTooLarge&) {
        fail(what + " '" + path + "' is larger than " + room_text);
    } catch (const std::runtime_error& e) {
        fail(what + ": " + e.what());
    }
}

// A build stopped by SIGINT, SIGTERM or SIGHUP removes what it has made: the
// running tool is stopped first, so that it writes nothing more, then the
// work folder's files (every name the build and its tools write there), the
// outputs being moved into place, and the folder.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
// Where a tool's error output goes, to be passed on.
const char tool_messages[] = "tool-messages.txt";
const char* const work_file_names[] = {"packed.lzma", "packed.o",   "loader-link.elf", "loader.bin",
                                       "loader_bin.o", "loader.elf", tool_messages};

struct StopCleanup {
    std::vector<std::string> files;
    std::string folder;
};

// Published complete before a signal can see it, and never changed after.
std::atomic<const StopCleanup*> stop_cleanup{nullptr};
std::atomic<pid_t> running_tool{0};
static_assert(std::atomic<const StopCleanup*>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

// Only async-signal-safe calls: kill, waitpid, unlink, rmdir, raise.
extern "C" void stop_on_signal(int signal_number)
{
    if (const pid_t tool = running_tool.load(); tool > 0) {
        kill(tool, SIGKILL);
        waitpid(tool, nullptr, 0);
    }
    if (const StopCleanup* cleanup = stop_cleanup.load()) {
        for (const std::string& file : cleanup->files)
            unlink(file.c_str());
        if (!cleanup->folder.empty())
            rmdir(cleanup->folder.c_str());
    }
    // SA_RESETHAND has made the action the default again: end as the signal would.
    raise(signal_number);
}

sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : stop_signals)
        sigaddset(&set, s);
    return set;
}

// Holds the stop signals back for its lifetime.
class StopSignalsHeld {
public:
    StopSignalsHeld()
    {
        const sigset_t set = stop_signal_set();
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
    const sigset_t& previous() const { return previous_; }

private:
    sigset_t previous_;
};

void arm_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    action.sa_flags = SA_RESETHAND;
    // One stop at a time: the others wait until the first has cleaned up.
    action.sa_mask = stop_signal_set();
    for (const int s : stop_signals) {
        struct sigaction current {};
        // A signal the build was started to ignore stays ignored.
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaction(s, &action, nullptr);
    }
}

// Before the work folder exists, a stop removes the outputs alone (none of
// them is an input: that was refused before).
void publish_outputs_cleanup(const fs::path& out)
{
    static StopCleanup cleanup;
    for (const char* name : image_names)
        cleanup.files.push_back((out / name).string());
    stop_cleanup.store(&cleanup);
}

// Makes the hidden work folder in out and publishes what a stop must remove.
fs::path make_work_folder(const fs::path& out)
{
    static StopCleanup cleanup;
    std::string pattern = (out / ".selvark-build-XXXXXX").string();
    const StopSignalsHeld held;
    if (!mkdtemp(pattern.data()))
        fail("cannot make a work folder in '" + out.string() + "': " + std::strerror(errno));
    const fs::path work = pattern;
    for (const char* name : work_file_names)
        cleanup.files.push_back((work / name).string());
    for (const char* name : image_names)
        cleanup.files.push_back((out / name).string());
    cleanup.folder = work.string();
    stop_cleanup.store(&cleanup);
    return work;
}

// The first line a tool wrote to its error output, if any.
std::string first_line(const fs::path& file)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            return line;
    return {};
}

// Runs a tool with an argument vector (no shell) in the given folder. What
// it says on its error output is passed on, and on one line with the
// builder's own if it fails.
void run_tool(const std::vector<std::string>& args, const fs::path& cwd)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const fs::path messages = fs::absolute(cwd / tool_messages);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    pid_t pid = 0;
    int err = 0;
    {
        // The tool is known to a stop before the stop can come.
        const StopSignalsHeld held;
        posix_spawnattr_setsigmask(&attributes, &held.previous());
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        err = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, argv.data(), environ);
        if (err == 0)
            running_tool.store(pid);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        fail("cannot run '" + args[0] + "': " + std::strerror(err));
    // Wait without reaping, so that a stop never signals a process id that
    // was handed on.
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
        const StopSignalsHeld held;
        running_tool.store(0);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const std::string said = first_line(messages);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("'" + args[0] + "' failed while linking the image" + (said.empty() ? "" : ": " + said));
    if (!said.empty()) {
        std::ifstream in(messages);
        std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
}

// Options give paths relative to the caller's folder, but the tools run in the work folder, so
// scripts and the archive must be made absolute before they go on a command line.
fs::path absolute_path(const std::string& p)
{
    return fs::absolute(p).lexically_normal();
}

// The stream for the input; *unpacked: the kernel's size, or
// unknown_unpacked_size if only an end marker tells it.
Bytes packed_stream(const Options& o, Bytes input, std::uint64_t* unpacked)
{
    if (!o.kernel.empty()) {
        if (input.empty())
            fail("kernel '" + o.kernel + "' is empty");
        std::string error;
        auto stream = selvark::pack_kernel(input, o.props, &error);
        if (!stream)
            fail("kernel '" + o.kernel + "': " + error);
        *unpacked = input.size();
        return *stream;
    }

    Bytes stream = std::move(input);
    if (stream.size() < selvark::stream_header_size)
        fail("packed kernel '" + o.kernel_lzma + "' is " + std::to_string(stream.size()) +
             " bytes, shorter than the 13-byte LZMA header");
    *unpacked = selvark::header_unpacked_size(std::span(stream).first<selvark::stream_header_size>());
    if (!o.check)
        return stream;
    if (const auto props = selvark::split_properties(stream[0]); props && props->lc + props->lp > 4)
        fail("packed kernel '" + o.kernel_lzma + "' has lc " + std::to_string(props->lc) + " and lp " +
             std::to_string(props->lp) +
             ": liblzma cannot check a stream with lc + lp above 4 (CHECK=0 / --no-check embeds it unchecked)");
    const auto check = selvark::check_stream(stream, kernel_room);
    if (check.unpacked > kernel_room)
        fail("packed kernel '" + o.kernel_lzma + "' unpacks to more than " + room_text);
    if (!check.decodes)
        fail("packed kernel '" + o.kernel_lzma + "' does not unpack: " + check.error +
             " (CHECK=0 / --no-check embeds it anyway)");
    // An empty kernel is no kernel, however it is packed.
    if (check.unpacked == 0)
        fail("packed kernel '" + o.kernel_lzma + "' unpacks to 0 bytes, an empty kernel");
    *unpacked = check.unpacked;
    return stream;
}

// Links the loader around the stream: work/loader-link.elf.
void link_loader(const Options& o, std::span<const std::uint8_t> stream, const fs::path& work)
{
    selvark::write_file(work / "packed.lzma", stream);
    run_tool({o.objcopy, "-I", "binary", "-O", "elf32-tradlittlemips", "-B", "mips", "--rename-section",
              ".data=.packed,contents,alloc,load,readonly,data", "packed.lzma", "packed.o"},
             work);
    run_tool({o.ld, "-L", absolute_path(o.loader_script).parent_path(), "-T", absolute_path(o.loader_script), "--gc-sections", "--whole-archive",
              absolute_path(o.loader_archive), "--no-whole-archive", "packed.o", "-o", "loader-link.elf"},
             work);
}

// The raw image and the image file from the linked loader.
void write_image_files(const Options& o, const fs::path& work)
{
    run_tool({o.objcopy, "-O", "binary", "loader-link.elf", "loader.bin"}, work);
    // Run where loader.bin lies, so the symbols are named _binary_loader_bin_*.
    run_tool({o.objcopy, "-I", "binary", "-O", "elf32-tradlittlemips", "-B", "mips", "--rename-section",
              ".data=.text,contents,alloc,load,readonly,code", "loader.bin", "loader_bin.o"},
             work);
    run_tool({o.ld, "-T", absolute_path(o.image_script), "-z", "max-page-size=0x1000", "loader_bin.o", "-o",
              "loader.elf"},
             work);
}

// Pads to eight digits, so 0x1000 prints as 0x00001000; wider values grow up to 16 digits, which
// the buffer still holds.
std::string hex(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(v));
    return text;
}

std::uint64_t symbol(const selvark::elf::File& elf, const char* name)
{
    const auto value = elf.symbol_value(name);
    if (!value)
        fail("linked loader has no symbol '" + std::string(name) + "'");
    return *value;
}

// What the entry routine copies to link_base at boot, the image and its
// reserve, for a stream of stream_size bytes. The loader in front of the
// stream does not depend on it, so a link around the bare header shows the
// layout; the copy then ends as loader.ld puts it, the stream's end rounded
// up to 32 plus the reserve.
std::uint64_t copy_size(const Options& o, const Bytes& stream, const fs::path& work)
{
    link_loader(o, std::span(stream).first(selvark::stream_header_size), work);
    const auto elf = selvark::elf::File::read(work / "loader-link.elf");
    const std::uint64_t base = symbol(elf, "link_base");
    const std::uint64_t stream_end = symbol(elf, "packed_start") + stream.size();
    return ((stream_end + 31) & ~std::uint64_t{31}) + symbol(elf, "copy_reserve") - base;
}

// The boot firmware loads the image at 0x80001000 and the entry routine
// copies it forward, word by word, to the loader at 0x82000000: a copy that
// reached past 0x82000000 would overwrite words before it read them.
void check_copy_fits(const std::string& input, std::uint64_t copy)
{
    if (copy > kernel_room)
        fail("image for '" + input + "' copies " + std::to_string(copy) +
             " bytes at boot (the image and its copy reserve), more than the " + std::to_string(kernel_room) +
             " bytes from its load address 0x80001000 up to the loader at 0x82000000");
}

struct Figures {
    std::uint64_t image_size = 0;
    std::uint64_t overhead = 0;
    std::uint64_t packed_start = 0;
    std::uint64_t copy_limit = 0;
    std::optional<std::uint64_t> cells_end; // none: properties the loader refuses
};

Figures image_figures(const fs::path& link_elf, std::uint8_t props_byte)
{
    const auto elf = selvark::elf::File::read(link_elf);
    Figures f;
    const std::uint64_t base = symbol(elf, "link_base");
    f.packed_start = symbol(elf, "packed_start");
    f.image_size = symbol(elf, "packed_end") - base;
    f.overhead = f.packed_start - base;
    f.copy_limit = symbol(elf, "copy_limit");
    if (const auto props = selvark::split_properties(props_byte))
        f.cells_end = symbol(elf, "prob_area") + 4 * std::uint64_t{cell_count(props->lc, props->lp)};
    return f;
}

void print_figures(const fs::path& image, const Figures& f, std::size_t packed, std::uint64_t unpacked)
{
    std::printf("selvark-build: %s\n", image.string().c_str());
    std::printf("  image size               %llu bytes\n", static_cast<unsigned long long>(f.image_size));
    std::printf("  loader overhead          %llu bytes (packed stream at %s)\n",
                static_cast<unsigned long long>(f.overhead), hex(f.packed_start).c_str());
    std::printf("  packed kernel            %zu bytes\n", packed);
    if (unpacked == selvark::unknown_unpacked_size)
        std::printf("  unpacked kernel          unknown (end marker)\n");
    else if (unpacked >> 32 != 0)
        std::printf("  unpacked kernel          %llu bytes declared, of which the loader takes the low 32 bits: %u\n",
                    static_cast<unsigned long long>(unpacked), static_cast<unsigned>(unpacked));
    else
        std::printf("  unpacked kernel          %llu bytes\n", static_cast<unsigned long long>(unpacked));
    if (f.cells_end)
        std::printf("  copy_limit .. cells end  %s .. %s\n", hex(f.copy_limit).c_str(), hex(*f.cells_end).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    fs::path out, work;
    std::vector<fs::path> inputs;
    try {
        std::string problem;
        const Options o = parse_options(argc, argv, &problem);
        out = o.out;
        inputs = named_files(argc, argv);
        if (!problem.empty())
            fail(problem);
        refuse_outputs_that_are_inputs(out, inputs);
        // From here on a stop leaves no image, not even an earlier one.
        publish_outputs_cleanup(out);
        arm_stop_signals();
        remove_outputs(out, inputs);
        const std::string input_name = o.kernel.empty() ? o.kernel_lzma : o.kernel;
        Bytes input = read_input(o.kernel.empty() ? "packed kernel" : "kernel", input_name);

        fs::create_directories(out);
        work = make_work_folder(out);
        std::uint64_t unpacked = 0;
        const Bytes stream = packed_stream(o, std::move(input), &unpacked);
        check_copy_fits(input_name, copy_size(o, stream, work));
        link_loader(o, stream, work);
        write_image_files(o, work);
        const Figures figures = image_figures(work / "loader-link.elf", stream[0]);
        // The probability cells are the highest memory the loader touches.
        const std::uint64_t ram_end = selvark::memory::ram_base + o.ram_size;
        if (figures.cells_end && *figures.cells_end > ram_end)
            fail("image for '" + input_name + "' needs RAM up to " + hex(*figures.cells_end) +
                 " (the end of its probability cells), beyond the board's RAM end " + hex(ram_end) + " (" +
                 std::to_string(o.ram_size) + " bytes; see --ram-size)");
        {
            // A stop waits until the image is complete and the work folder gone.
            const StopSignalsHeld held;
            for (const char* name : image_names)
                fs::rename(work / name, out / name);
            stop_cleanup.store(nullptr);
            fs::remove_all(work);
        }
        print_figures(out / "loader.elf", figures, stream.size(), unpacked);
        return 0;
    } catch (const Failure& f) {
        std::fprintf(stderr, "selvark-build: %s\n", f.message.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "selvark-build: %s\n", e.what());
    }
    // No half-built or stale image may stay behind after a refusal.
    std::error_code ec;
    if (!work.empty())
        fs::remove_all(work, ec);
    if (!out.empty())
        remove_outputs(out, inputs);
    return 1;
}
