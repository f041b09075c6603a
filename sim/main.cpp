// selvark-sim: boots a loader image on the simulated board.
#include "board.hpp"
#include "board_memory.hpp"
#include "file_io.hpp"
#include "loader_budget.hpp"
#include "numbers.hpp"
#include "pack.hpp"

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace selvark;

// The exit statuses promised here are produced in three places: conclude() gives 0, 3, 4 and 5,
// run() turns a 0 into 1 after a failed dump, and main() gives 1 and 2 for exceptions. A change to
// one of them needs the text changed too.
constexpr const char* usage_text =
    "usage: selvark-sim [options] IMAGE\n"
    "Boots IMAGE (the loader's image file, or with --in-place its raw image) on the\n"
    "simulated board, streams the console to stdout and reports on stderr how the\n"
    "run ended and how many instructions ran.\n"
    "  --a0 HEX .. --a3 HEX   argument registers at entry (default: the board's pattern)\n"
    "  --in-place             put the raw image at link_base and enter it there\n"
    "  --link-elf PATH        the loader's linked ELF (default: loader-link.elf next to IMAGE)\n"
    "  --stop-at ADDR|SYMBOL  stop when the PC reaches it\n"
    "  --budget N             stop after N instructions (default: the most the image's\n"
    "                         loader can need to reach the kernel, plus 4000000000 for\n"
    "                         the kernel without --to-kernel; 4000000000 when the\n"
    "                         linked ELF holds no loader's memory map)\n"
    "  --uart-busy N          after each byte the UART reports busy for N polls\n"
    "  --precise              hook every instruction: exact PCs and counts for faults\n"
    "  --ram-size BYTES       the board's RAM from 0x80000000 (default 64MiB; decimal,\n"
    "                         0x hex or NMiB)\n"
    "  --dump ADDR:LEN:FILE   after the run, write LEN bytes of RAM at ADDR to FILE\n"
    "                         (repeatable)\n"
    "  --to-kernel            stop when the loader jumps into the kernel and show the\n"
    "                         CRC-32 of the bytes it unpacked (as far as its writes\n"
    "                         into the kernel area reached)\n"
    "  --kernel FILE          as --to-kernel, and compare them with FILE, the raw kernel\n"
    "                         the image was built from: its size and its bytes\n"
    "  --help                 this text\n"
    "HEX and ADDR are hexadecimal (0x optional); N and LEN decimal or 0x-prefixed hex;\n"
    "no blanks, no sign.\n"
    "Exit status: 0 the run ended in a spin or at the stop address (with --kernel:\n"
    "the kernel was entered and its bytes match FILE); 1 a missing or bad file; 2 a\n"
    "bad command line; 3 a fault, an exhausted budget, a UART violation or code\n"
    "rewritten too often; 4 the loader halted, or with --to-kernel/--kernel never\n"
    "entered the kernel; 5 the unpacked kernel differs from FILE. A --dump that\n"
    "cannot be written leaves the run's status as it is, except that 0 becomes 1.\n";

// Not derived from std::exception, so a handler for that type does not catch it. main() catches it
// separately to return 2 instead of 1.
struct UsageError {
    std::string message;
};

struct Dump {
    std::string text; // as given, for messages
    std::uint32_t address;
    std::uint32_t length;
    std::string file;
};

// What parse() gathers and run() acts on. An empty budget means that run_budget() works one out;
// to_kernel is also set whenever kernel_file is.
struct Options {
    sim::ImageBoot boot;
    // The command reports no cache operations: counting them is enough.
    sim::BoardOptions board{.log_cache_events = false};
    std::optional<std::uint64_t> budget;
    std::optional<std::string> stop_at;
    std::vector<Dump> dumps;
    bool to_kernel = false;
    std::optional<std::string> kernel_file;
    bool help = false;
};

std::uint64_t parse_number(const std::string& text, const std::string& what,
                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                           numbers::Digits digits = numbers::Digits::decimal_or_hex)
{
    if (const auto value = numbers::parse(text, max, digits))
        return *value;
    throw UsageError{"bad " + what + " '" + text + "'"};
}

// The maximum passed on makes the narrowing cast lossless.
std::uint32_t parse_hex32(const std::string& text, const std::string& what)
{
    return static_cast<std::uint32_t>(parse_number(text, what, 0xFFFFFFFFu, numbers::Digits::hex));
}

Dump parse_dump(const std::string& arg)
{
    const auto first = arg.find(':');
    // Without a first colon the second is npos as well, so the one test below covers both.
    const auto second = first == std::string::npos ? first : arg.find(':', first + 1);
    if (second == std::string::npos || second + 1 == arg.size())
        throw UsageError{"bad --dump '" + arg + "' (want ADDR:LEN:FILE)"};
    return {arg, parse_hex32(arg.substr(0, first), "--dump address"),
            static_cast<std::uint32_t>(
                parse_number(arg.substr(first + 1, second - first - 1), "--dump length", 0xFFFFFFFFu)),
            arg.substr(second + 1)};
}

// A range that is not all RAM is a mistake on the command line, whatever the
// run does: say so before it.
void check_in_ram(const Dump& d, std::uint32_t ram_size)
{
    // Sums are taken in 64 bits, so a large address plus length cannot wrap back into range. With
    // 64 MiB from 0x80000000 the end is 0x84000000: 16 bytes at 0x83FFFFF0 just fit, 17 do not.
    const std::uint64_t ram_end = std::uint64_t{sim::ram_base} + ram_size;
    if (d.address < sim::ram_base || std::uint64_t{d.address} + d.length > ram_end)
        throw UsageError{"--dump " + d.text + ": the range is not inside RAM (" + sim::hex(sim::ram_base) + " to " +
                         sim::hex(static_cast<std::uint32_t>(ram_end)) + ")"};
}

// Options may come in any order, before or after the image. Repeating one replaces its earlier
// value, except that dumps add up and a second image is an error. Checks that involve more than
// one option therefore wait until the loop is over.
Options parse(int argc, char** argv)
{
    Options o;
    std::optional<std::string> image;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inline_value;
        // Splits at the first '=' only, so a value may contain others. An argument without leading
        // dashes is left whole, which lets an image be called a=b.elf.
        if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
            inline_value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        }
        // Without an inline value this advances i past the next argument, so a branch must call it
        // just once. The next argument is taken as it is, even if it looks like an option.
        const auto value = [&]() -> std::string {
            if (inline_value)
                return *inline_value;
            if (i + 1 >= argc)
                throw UsageError{arg + " needs a value"};
            return argv[++i];
        };
        // Refuses forms such as --precise=0, which would otherwise switch the option on.
        const auto flag = [&] {
            if (inline_value)
                throw UsageError{arg + " takes no value"};
        };
        if (arg == "--help" || arg == "-h") {
            flag();
            o.help = true;
        } else if (arg.size() == 4 && arg.starts_with("--a") && arg[3] >= '0' && arg[3] <= '3') {
            // The digit selects the register counting from a0: --a2 sets a0 + 2.
            o.boot.entry.gpr[sim::reg::a0 + static_cast<unsigned>(arg[3] - '0')] = parse_hex32(value(), arg);
        } else if (arg == "--in-place") {
            flag();
            o.boot.in_place = true;
        } else if (arg == "--link-elf") {
            o.boot.link_elf = value();
        } else if (arg == "--stop-at") {
            o.stop_at = value();
        } else if (arg == "--budget") {
            o.budget = parse_number(value(), "--budget");
        } else if (arg == "--uart-busy") {
            // The limit also keeps the value within what the cast to unsigned can hold.
            o.board.uart_busy_polls = static_cast<unsigned>(parse_number(value(), "--uart-busy", 1'000'000));
        } else if (arg == "--ram-size") {
            std::string problem;
            const auto size = memory::parse_ram_size(value(), &problem);
            if (!size)
                throw UsageError{problem};
            o.board.ram_size = *size;
        } else if (arg == "--precise") {
            flag();
            o.board.precise = true;
        } else if (arg == "--dump") {
            o.dumps.push_back(parse_dump(value()));
        } else if (arg == "--to-kernel") {
            flag();
            o.to_kernel = true;
        } else if (arg == "--kernel") {
            o.kernel_file = value();
            o.to_kernel = true;
        } else if (arg.starts_with("-") && arg != "-") {
            // A lone "-" is not an option and falls through to be taken as the image's name.
            throw UsageError{"unknown option " + arg};
        } else if (image) {
            throw UsageError{"more than one image: " + *image + " and " + arg};
        } else {
            image = arg;
        }
    }
    if (!o.help && !image)
        throw UsageError{"no image given"};
    if (image)
        o.boot.image = *image;
    // A --to-kernel run sets stops of its own and reads a stop as progress towards the kernel, so
    // a user's stop would be mistaken for one.
    if (o.to_kernel && o.stop_at)
        throw UsageError{"--stop-at and --to-kernel/--kernel exclude each other"};
    // Done after the loop because --ram-size may follow --dump on the command line.
    for (const Dump& d : o.dumps)
        check_in_ram(d, o.board.ram_size);
    return o;
}

// How the unpacked size relates to the header's, for the CRC line: the
// loader stops at the low 32 bits of the header's 64-bit size, or at an end
// marker first.
std::string size_note(const sim::Board& board, std::size_t unpacked)
{
    // This is the size as the loader holds it in RAM, while header_size is read afresh from the
    // stream. The two differ when the header's size needs more than 32 bits.
    const std::uint32_t declared = board.read_word(board.symbol("unpacked_size"));
    const std::uint64_t header_size =
        header_unpacked_size(board.ram(board.symbol("packed_start"), stream_header_size).first<stream_header_size>());
    if (declared == 0xFFFFFFFFu && header_size == unknown_unpacked_size)
        return " (the header gives no size: unpacked up to the end marker)";
    std::string note;
    // A header size of 4294967312 (2^32 + 16) leaves the loader with 16, and both numbers are
    // shown.
    if (header_size != declared)
        note = std::to_string(header_size) + ", of which the loader takes the low 32 bits: " + std::to_string(declared);
    // Fewer bytes than the loader expected means that an end marker ended the stream. This can
    // come on top of the cut-off size, so the text is joined to whatever note is already there.
    if (declared != unpacked)
        note = (note.empty() ? std::to_string(declared) + "," : note + ";") + " the end marker came first";
    // Empty when all the sizes agree, and the CRC line then ends without a remark.
    if (note.empty())
        return note;
    return " (the header declares " + note + ")";
}

// The run's own exit status, with the lines that explain it.
int conclude(const Options& o, sim::Board& board, const elf::File& link, const sim::Outcome& outcome,
             bool entered_kernel, const std::vector<std::uint8_t>& kernel)
{
    const bool ended_well =
        outcome.reason == sim::Outcome::Reason::spin || outcome.reason == sim::Outcome::Reason::stop_address;
    // Comes first, so a UART violation gives 3 even if the kernel was entered and its bytes match.
    if (!ended_well || board.uart_violation_count() != 0)
        return 3;
    // The loader's two ways of stopping for good: halt_system after a failure
    // message, and the formatting engine's spin after its fatal message; the
    // symbol table gives each routine's extent.
    const auto spins_in = [&](std::string_view routine) {
        const elf::Symbol* symbol = link.find_symbol(routine);
        // One comparison checks both ends of the routine: a PC below its start wraps round to a
        // huge unsigned number. With a start of 0x80010100 and size 0x20, PC 0x80010110 gives 0x10
        // and is inside. A symbol of size 0 never matches.
        return outcome.reason == sim::Outcome::Reason::spin && symbol && outcome.pc - symbol->value < symbol->size;
    };
    // Tested before the --to-kernel cases, because a halted loader also ends in a spin and would
    // otherwise pass as a good run.
    if (spins_in("halt_system") || spins_in("console_spin")) {
        std::fprintf(stderr, "--- the loader halted: the kernel was not started\n");
        return 4;
    }
    if (!o.to_kernel)
        return 0;
    if (!entered_kernel) {
        std::fprintf(stderr, "--- the kernel was never entered\n");
        return 4;
    }
    // The run stopped at kernel_load_area, which is also where the tracked range begins. The
    // difference is thus the number of bytes unpacked: entry 0x80001000 and a reach of 0x80301000
    // give 0x300000 bytes, and a reach that never moved gives 0.
    const std::uint32_t entry = board.pc();
    const auto unpacked = board.ram(entry, board.write_reach() - entry);
    const std::uint32_t crc = lzma_crc32(unpacked.data(), unpacked.size(), 0);
    const std::string declared_note = size_note(board, unpacked.size());
    std::fprintf(stderr, "--- kernel entered at 0x%08x; CRC-32 of its %zu unpacked bytes: %08x%s\n", entry,
                 unpacked.size(), crc, declared_note.c_str());
    if (!o.kernel_file)
        return 0;
    const std::uint32_t expected = lzma_crc32(kernel.data(), kernel.size(), 0);
    const char* file = o.kernel_file->c_str();
    // Sizes must be known to be equal before std::equal below, which takes no end for the second
    // range and would read past a shorter kernel.
    if (kernel.size() != unpacked.size()) {
        std::fprintf(stderr, "--- CRC-32 of %s (%zu bytes): %08x: DIFFERENT: the image unpacks %zu bytes, the file has %zu\n",
                     file, kernel.size(), expected, unpacked.size(), kernel.size());
        return 5;
    }
    // The verdict rests on the bytes themselves; the checksums are only for the report.
    const bool same = std::equal(unpacked.begin(), unpacked.end(), kernel.begin());
    std::fprintf(stderr, "--- CRC-32 of %s (%zu bytes): %08x: %s\n", file, kernel.size(), expected,
                 same ? "the same, the image boots this kernel" : "DIFFERENT, same size but other bytes");
    return same ? 0 : 5;
}

struct Budget {
    std::uint64_t instructions;
    std::string origin; // for the report
};

// Without --budget: the most the image's loader can need, and the board's
// usual allowance for the kernel when it runs too.
Budget run_budget(const Options& o, const sim::Board& board, const sim::BootedImage& image)
{
    // An explicit budget wins and is used as it is, for the loader and the kernel together.
    if (o.budget)
        return {*o.budget, "--budget"};
    const auto loader = sim::loader_budget(board, image, o.board.uart_busy_polls);
    if (!loader)
        return {sim::Board::default_budget, "the default: the linked ELF holds no loader's memory map"};
    // The run ends at the kernel's first instruction, so the kernel needs no allowance. Without
    // --to-kernel, a loader bound of 50000000 would become 4050000000.
    if (o.to_kernel)
        return {*loader, "the most this image's loader can need"};
    return {*loader + sim::Board::default_budget,
            "the most this image's loader can need, and " + std::to_string(sim::Board::default_budget) +
                " for the kernel"};
}

// The order matters: boot_image() sets the symbols and puts the stream in RAM, which run_budget()
// and the --stop-at lookup depend on, and conclude() and the dumps read the RAM the run left
// behind.
int run(const Options& o)
{
    sim::Board board(o.board);
    const sim::BootedImage image = sim::boot_image(board, o.boot);
    const Budget limit = run_budget(o, board, image);
    const std::uint64_t budget = limit.instructions;
    if (o.stop_at) {
        std::uint32_t address = 0;
        // Symbols are tried first, so a name that is also valid hex, such as add, means the symbol
        // if there is one. Text that is neither throws UsageError, and the command ends with 2.
        if (const auto symbol = board.find_symbol(*o.stop_at))
            address = *symbol;
        else
            address = parse_hex32(*o.stop_at, "--stop-at (neither a symbol nor an address)");
        board.stop_at(address);
    }
    // Flushed after each byte, so that output shows up while the board is still running and a
    // prompt without a newline is not held back.
    board.on_console([](std::uint8_t byte) {
        std::fputc(byte, stdout);
        std::fflush(stdout);
    });

    // The kernel runs where the image was first loaded, so its entry counts
    // only once the loader has moved away and reached run_loader.
    std::vector<std::uint8_t> kernel;
    // Read before the run, so a missing file is reported at once and not after a long simulation.
    if (o.kernel_file)
        kernel = read_file(*o.kernel_file, memory::kernel_room);
    // The clock starts after loading and stops before the report, so the speed shown is that of
    // the simulation alone.
    const auto started = std::chrono::steady_clock::now();
    sim::Outcome outcome;
    bool entered_kernel = false;
    if (o.to_kernel) {
        const std::uint32_t run_loader = board.symbol("run_loader");
        board.stop_at(run_loader);
        outcome = board.run(budget);
        // If the first leg ends in any other way, its outcome stands and entered_kernel stays
        // false; conclude() then explains the failure.
        if (outcome.reason == sim::Outcome::Reason::stop_address) {
            // With this stop gone, a stop in the second leg can only mean that the kernel was
            // entered.
            board.clear_stop(run_loader);
            // From here on only the decoder writes into the kernel area, in
            // ascending order: how far up it wrote is how much it unpacked,
            // whatever the header declared.
            board.track_write_reach(board.symbol("kernel_load_area"), board.symbol("link_base"));
            board.stop_at(board.symbol("kernel_load_area"));
            // The second leg gets what the first left over. The minimum guards the unsigned
            // subtraction: if 1004 instructions were counted against a budget of 1000, the rest is
            // 0 and not a number near 2^64.
            outcome = board.run(budget - std::min(budget, outcome.instructions));
            entered_kernel = outcome.reason == sim::Outcome::Reason::stop_address;
        }
    } else {
        outcome = board.run(budget);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Puts the console's text out before the report, which goes to stderr.
    std::fflush(stdout);
    std::fprintf(stderr, "\n--- selvark-sim: %s\n", sim::describe(outcome).c_str());
    // A run whose PC is not exact has its instructions counted by whole blocks, and the report
    // says so.
    const bool exact = outcome.pc_exact;
    std::fprintf(stderr, "--- instructions: %llu%s in %.3f s (%.1f million per second)\n",
                 static_cast<unsigned long long>(outcome.instructions),
                 exact ? "" : " (counted to the end of the faulting block)", seconds,
                 seconds > 0 ? static_cast<double>(outcome.instructions) / seconds / 1e6 : 0.0);
    std::fprintf(stderr, "--- budget: %llu instructions (%s)\n", static_cast<unsigned long long>(budget),
                 limit.origin.c_str());
    const auto& violations = board.uart_violations();
    if (!violations.empty()) {
        const auto& v = violations.front();
        std::fprintf(stderr, "--- UART violations: %llu, the first a %u-byte %s at 0x%08x\n",
                     static_cast<unsigned long long>(board.uart_violation_count()), v.size,
                     v.kind == sim::UartAccess::Kind::load ? "load" : "store", v.address);
    }
    const int status = conclude(o, board, image.link, outcome, entered_kernel, kernel);
    // A dump that cannot be written must not hide how the run went: the
    // run's own status comes first, a failed dump only spoils a clean one.
    bool dumped = true;
    // A failure is noted and the loop goes on, so one bad path does not cost the other dumps.
    for (const Dump& d : o.dumps) {
        try {
            board.dump(d.address, d.length, d.file);
        } catch (const sim::Error& e) {
            std::fprintf(stderr, "selvark-sim: %s\n", e.what());
            dumped = false;
        }
    }
    // The condition is status != 0 || dumped: status 4 stays 4 whether or not the dumps worked,
    // and 0 becomes 1 only when one failed.
    return status != 0 || dumped ? status : 1;
}

} // namespace

// Turns exceptions into exit statuses. The options are parsed in full before --help is looked at,
// so a bad option beside --help still gives 2.
int main(int argc, char** argv)
{
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "selvark-sim: %s (see --help)\n", e.message.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    try {
        return run(options);
    } catch (const UsageError& e) {
        // Reached from run() for a --stop-at that is neither a symbol nor an address, which cannot
        // be known until the linked ELF has been read.
        std::fprintf(stderr, "selvark-sim: %s\n", e.message.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "selvark-sim: %s\n", e.what());
        return 1;
    }
}
