// selvark-build: packs a kernel (or takes a packed stream), links the loader
// around it and writes the image file, the raw image and the linked loader.
#include "build_config.hpp"
#include "elf32.hpp"
#include "file_io.hpp"
#include "board_memory.hpp"
#include "cell_map.hpp"
#include "pack.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using selvark::Bytes;

namespace {

using selvark::memory::kernel_room;

// How every refusal that concerns the room names it.
const std::string room_text =
    std::to_string(kernel_room) + " bytes, the room below the loader at 0x82000000";

const char* const image_names[] = {"loader.elf", "loader.bin", "loader-link.elf"};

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

struct Failure {
    std::string message;
};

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
    "  --ld PATH --objcopy PATH --loader-archive PATH --loader-script PATH --image-script PATH\n"
    "                       cross tools and loader objects (defaults from the build)\n";

std::uint32_t parse_small(const std::string& option, const std::string& text, std::uint32_t max)
{
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) > max)
        fail(option + " takes a number from 0 to " + std::to_string(max) + ", not '" + text + "'");
    return static_cast<std::uint32_t>(std::stoul(text));
}

std::uint32_t parse_ram_size(const std::string& text)
{
    std::string problem;
    const auto size = selvark::memory::parse_ram_size(text, &problem);
    if (!size)
        fail(problem);
    return *size;
}

Options parse_options(int argc, char** argv)
{
    Options o;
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
        if (i + 1 >= argc)
            fail("unknown option or missing value: '" + arg + "' (see --help)");
        const std::string value = argv[++i];
        if (arg == "--kernel") o.kernel = value;
        else if (arg == "--kernel-lzma") o.kernel_lzma = value;
        else if (arg == "--lc") o.props.lc = parse_small(arg, value, 8);
        else if (arg == "--lp") o.props.lp = parse_small(arg, value, 4);
        else if (arg == "--pb") o.props.pb = parse_small(arg, value, 4);
        else if (arg == "--ram-size") o.ram_size = parse_ram_size(value);
        else if (arg == "--out") o.out = value;
        else if (arg == "--ld") o.ld = value;
        else if (arg == "--objcopy") o.objcopy = value;
        else if (arg == "--loader-archive") o.loader_archive = value;
        else if (arg == "--loader-script") o.loader_script = value;
        else if (arg == "--image-script") o.image_script = value;
        else fail("unknown option '" + arg + "' (see --help)");
    }
    if (o.kernel.empty() == o.kernel_lzma.empty())
        fail("give exactly one of --kernel FILE and --kernel-lzma FILE (see --help)");
    return o;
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

// Runs a tool with an argument vector (no shell) in the given folder.
void run_tool(const std::vector<std::string>& args, const fs::path& cwd)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int err = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        fail("cannot run '" + args[0] + "': " + std::strerror(err));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("'" + args[0] + "' failed while linking the image");
}

fs::path absolute_path(const std::string& p)
{
    return fs::absolute(p).lexically_normal();
}

// The header's size field when it is all ones: the stream ends with a marker.
constexpr std::uint64_t unknown_size = ~std::uint64_t{0};

std::uint64_t header_size_field(const Bytes& stream)
{
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
        size |= std::uint64_t{stream[5 + i]} << (8 * i);
    return size;
}

// *unpacked: the kernel's size, or unknown_size if only an end marker tells it.
Bytes packed_stream(const Options& o, std::uint64_t* unpacked)
{
    if (!o.kernel.empty()) {
        const Bytes kernel = read_input("kernel", o.kernel);
        if (kernel.empty())
            fail("kernel '" + o.kernel + "' is empty");
        std::string error;
        auto stream = selvark::pack_kernel(kernel, o.props, &error);
        if (!stream)
            fail("kernel '" + o.kernel + "': " + error);
        *unpacked = kernel.size();
        return *stream;
    }

    Bytes stream = read_input("packed kernel", o.kernel_lzma);
    if (stream.size() < selvark::stream_header_size)
        fail("packed kernel '" + o.kernel_lzma + "' is " + std::to_string(stream.size()) +
             " bytes, shorter than the 13-byte LZMA header");
    *unpacked = header_size_field(stream);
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
    *unpacked = check.unpacked;
    return stream;
}

void link_image(const Options& o, const Bytes& stream, const fs::path& work)
{
    selvark::write_file(work / "packed.lzma", stream);
    run_tool({o.objcopy, "-I", "binary", "-O", "elf32-tradlittlemips", "-B", "mips", "--rename-section",
              ".data=.packed,contents,alloc,load,readonly,data", "packed.lzma", "packed.o"},
             work);
    run_tool({o.ld, "-L", absolute_path(o.loader_script).parent_path(), "-T", absolute_path(o.loader_script), "--gc-sections", "--whole-archive",
              absolute_path(o.loader_archive), "--no-whole-archive", "packed.o", "-o", "loader-link.elf"},
             work);
    run_tool({o.objcopy, "-O", "binary", "loader-link.elf", "loader.bin"}, work);
    // Run where loader.bin lies, so the symbols are named _binary_loader_bin_*.
    run_tool({o.objcopy, "-I", "binary", "-O", "elf32-tradlittlemips", "-B", "mips", "--rename-section",
              ".data=.text,contents,alloc,load,readonly,code", "loader.bin", "loader_bin.o"},
             work);
    run_tool({o.ld, "-T", absolute_path(o.image_script), "-z", "max-page-size=0x1000", "loader_bin.o", "-o",
              "loader.elf"},
             work);
}

std::string hex(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(v));
    return text;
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
    auto sym = [&](const char* name) -> std::uint64_t {
        const auto value = elf.symbol_value(name);
        if (!value)
            fail("linked loader has no symbol '" + std::string(name) + "'");
        return *value;
    };
    Figures f;
    const std::uint64_t base = sym("link_base");
    f.packed_start = sym("packed_start");
    f.image_size = sym("packed_end") - base;
    f.overhead = f.packed_start - base;
    f.copy_limit = sym("copy_limit");
    if (const auto props = selvark::split_properties(props_byte))
        f.cells_end = sym("prob_area") + 4 * std::uint64_t{cell_count(props->lc, props->lp)};
    return f;
}

void print_figures(const fs::path& image, const Figures& f, std::size_t packed, std::uint64_t unpacked)
{
    std::printf("selvark-build: %s\n", image.string().c_str());
    std::printf("  image size               %llu bytes\n", static_cast<unsigned long long>(f.image_size));
    std::printf("  loader overhead          %llu bytes (packed stream at %s)\n",
                static_cast<unsigned long long>(f.overhead), hex(f.packed_start).c_str());
    std::printf("  packed kernel            %zu bytes\n", packed);
    if (unpacked == unknown_size)
        std::printf("  unpacked kernel          unknown (end marker)\n");
    else
        std::printf("  unpacked kernel          %llu bytes\n", static_cast<unsigned long long>(unpacked));
    if (f.cells_end)
        std::printf("  copy_limit .. cells end  %s .. %s\n", hex(f.copy_limit).c_str(), hex(*f.cells_end).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    fs::path out, work;
    try {
        const Options o = parse_options(argc, argv);
        out = o.out;
        std::uint64_t unpacked = 0;
        const Bytes stream = packed_stream(o, &unpacked);
        const std::uint8_t props_byte = stream[0];

        fs::create_directories(out);
        std::string pattern = (out / ".selvark-build-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            fail("cannot make a work folder in '" + out.string() + "': " + std::strerror(errno));
        work = pattern;
        link_image(o, stream, work);
        const Figures figures = image_figures(work / "loader-link.elf", props_byte);
        // The probability cells are the highest memory the loader touches.
        const std::uint64_t ram_end = selvark::memory::ram_base + o.ram_size;
        if (figures.cells_end && *figures.cells_end > ram_end)
            fail("image for '" + (o.kernel.empty() ? o.kernel_lzma : o.kernel) + "' needs RAM up to " +
                 hex(*figures.cells_end) + " (the end of its probability cells), beyond the board's RAM end " +
                 hex(ram_end) + " (" + std::to_string(o.ram_size) + " bytes; see --ram-size)");
        for (const char* name : image_names)
            fs::rename(work / name, out / name);
        fs::remove_all(work);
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
        for (const char* name : image_names)
            fs::remove(out / name, ec);
    return 1;
}
