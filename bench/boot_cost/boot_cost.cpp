// boot_cost: what a boot costs the processor, for a few realistic kernels.
// Each kernel is packed into an image by the image builder with its default
// settings, booted on the simulated board up to the jump into the kernel,
// and the unpacked bytes are compared with the kernel before any figure is
// printed. Instruction counts are exact, so the figures repeat exactly.
//
//   boot_cost [--profile | --annotate] [PAYLOAD...]
//   PAYLOAD: mips-12m, mips-4m, mixed-8m (default: all three), or the path
//   of a raw kernel binary
#include "board.hpp"
#include "loader_budget.hpp"
#include "board_memory.hpp"
#include "file_io.hpp"
#include "images.hpp"
#include "payload.hpp"
#include "profile.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace selvark::sim;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* usage_text =
    "usage: boot_cost [--profile | --annotate] [PAYLOAD...]\n"
    "Builds an image for each payload with selvark-build (default packing), boots it\n"
    "on the simulated board to the jump into the kernel, checks the unpacked bytes\n"
    "and prints the instructions of each phase of the boot.\n"
    "  mips-12m   12 MB of the cross toolchain's MIPS libraries, each once (no repeats)\n"
    "  mips-4m    the first 4 MiB of the same\n"
    "  mixed-8m   8 MiB of pseudo-random literals and short matches, hard to pack\n"
    "  FILE       any raw kernel binary\n"
    "Without a payload: the three named ones.\n"
    "  --profile  also the instructions of each boot per function of the loader and,\n"
    "             when the loader has a line table, per source line (the costliest)\n"
    "  --annotate as --profile, and the loader's disassembly with the executions\n"
    "             of each instruction\n";

enum class Detail { table, profile, annotate };

struct Failure {
    std::string message;
};

struct Payload {
    std::string name;
    Bytes bytes;
};

// Literals and short matches in a pseudo-random mix: hard to pack, and every
// path of the decoder gets work (plain and matched literals, near and far
// distances, repeated distances). A fixed generator, so always the same bytes.
Bytes mixed_payload(std::size_t size)
{
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    Bytes out;
    out.reserve(size + 32);
    std::array<std::size_t, 4> recent{1, 2, 3, 4};
    while (out.size() < size) {
        const std::uint64_t r = next();
        const unsigned kind = r & 15;
        if (kind < 7 || out.size() < 64) {
            for (unsigned n = 1 + (r >> 4 & 7); n > 0; --n)
                out.push_back(static_cast<std::uint8_t>(next() >> 32));
            continue;
        }
        std::size_t distance = recent[r >> 4 & 3];
        if (kind < 13) {
            // Distances from 1 to 1 MiB, spread evenly over their bit lengths.
            const unsigned bits = 1 + static_cast<unsigned>(r >> 8) % 20;
            distance = 1 + (r >> 16 & ((std::uint64_t{1} << bits) - 1));
        }
        distance = std::min(distance, out.size());
        std::rotate(recent.begin(), recent.begin() + 3, recent.end());
        recent[0] = distance;
        for (unsigned n = 2 + static_cast<unsigned>(r >> 40) % 16; n > 0; --n) {
            const std::uint8_t byte = out[out.size() - distance];
            out.push_back(byte);
        }
    }
    out.resize(size);
    return out;
}

Payload named_payload(const std::string& name)
{
    if (name == "mips-12m")
        return {name, selvark::test::mips_payload(12'000'000)};
    if (name == "mips-4m")
        return {name, selvark::test::mips_payload(4u << 20)};
    if (name == "mixed-8m")
        return {name, mixed_payload(8u << 20)};
    std::error_code ec;
    if (fs::status(name, ec).type() == fs::file_type::not_found)
        throw Failure{"no payload '" + name + "': neither mips-12m, mips-4m, mixed-8m nor a file (see --help)"};
    // Through the tools' bounded reader, at most what a kernel can be.
    Payload payload;
    try {
        payload = {fs::path(name).filename().string(), selvark::read_file(name, selvark::memory::kernel_room)};
    } catch (const std::runtime_error& e) {
        throw Failure{e.what()};
    }
    if (payload.bytes.empty())
        throw Failure{name + " is empty: no kernel to boot"};
    return payload;
}

// Instructions per phase: start-up from the entry to run_loader, the unpack
// call, the write-back call, and the rest (console, header, hand-over).
struct Cost {
    std::uint64_t startup = 0;
    std::uint64_t decode = 0;
    std::uint64_t write_back = 0;
    std::uint64_t rest = 0;
    std::uint64_t total() const { return startup + decode + write_back + rest; }
};

struct Result {
    std::string name;
    std::size_t unpacked = 0;
    std::uint32_t packed = 0;
    std::uint32_t overhead = 0;
    Cost cost;
    std::optional<selvark::bench::CodeProfile> profile;
};

// Runs until the PC reaches `address`, within what is left of a budget
// counted from power-on; returns the instructions that took.
std::uint64_t run_to(Board& board, std::uint32_t address, const std::string& what, std::uint64_t budget)
{
    const std::uint64_t before = board.instructions();
    board.stop_at(address);
    const Outcome o = board.run(budget - std::min(budget, before));
    board.clear_stop(address);
    if (o.reason != Outcome::Reason::stop_address || o.pc != address)
        throw Failure{"the boot never reached " + what + ": " + describe(o)};
    return o.instructions - before;
}

// From the first instruction of a call to its return.
std::uint64_t run_call(Board& board, const std::string& function, std::uint64_t budget)
{
    return run_to(board, board.gpr(reg::ra), "the return of " + function, budget);
}

Result measure(const Payload& payload, const fs::path& dir, bool profile)
{
    const fs::path kernel = dir / "kernel.bin";
    selvark::test::write_bytes(kernel, payload.bytes);
    const auto built = selvark::test::run_builder({"--kernel", kernel.string()}, dir);
    if (built.status != 0) {
        std::string why = built.err;
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        throw Failure{"selvark-build refused " + payload.name + ": " + why};
    }

    const fs::path link_path = dir / "loader-link.elf";
    const auto link = selvark::elf::File::read(link_path);
    const auto function = [&](std::string_view name) {
        if (const auto address = selvark::bench::function_named(link, name))
            return *address;
        throw Failure{"no function " + std::string(name) + " in " + link_path.string()};
    };
    Board board;
    const auto booted = boot_image(board, {dir / "loader.elf", link_path, false, {}});
    // A kernel that packs badly needs far more than the board's usual budget.
    const std::uint64_t budget = loader_budget(board, booted, 0).value_or(Board::default_budget);
    Result r;
    r.name = payload.name;
    r.unpacked = payload.bytes.size();
    r.packed = board.symbol("packed_end") - board.symbol("packed_start");
    const std::uint32_t link_base = board.symbol("link_base");
    r.overhead = board.symbol("packed_start") - link_base;
    // The code runs first where the firmware put the image, then at its link
    // address; both count towards the same instructions.
    const std::uint32_t code_size = board.symbol("literal_pool_start") - link_base;
    const std::uint32_t load_address = board.symbol("kernel_load_area");
    if (profile) {
        board.profile(link_base, link_base + code_size);
        board.profile(load_address, load_address + code_size);
    }

    Cost& c = r.cost;
    c.startup = run_to(board, function("run_loader"), "run_loader", budget);
    c.rest += run_to(board, function("lzma_unpack"), "lzma_unpack", budget);
    c.decode = run_call(board, "lzma_unpack", budget);
    c.rest += run_to(board, function("sync_caches"), "sync_caches", budget);
    c.write_back = run_call(board, "sync_caches", budget);
    const std::uint32_t entry = board.symbol("kernel_load_area");
    c.rest += run_to(board, entry, "the kernel", budget);

    const auto unpacked = board.ram(entry, static_cast<std::uint32_t>(payload.bytes.size()));
    const auto differ = std::mismatch(unpacked.begin(), unpacked.end(), payload.bytes.begin());
    if (differ.first != unpacked.end())
        throw Failure{payload.name + ": the unpacked kernel differs from the payload at byte " +
                      std::to_string(differ.first - unpacked.begin()) + "; no figures for a broken decoder"};
    if (profile) {
        auto counts = board.profile_counts(link_base);
        const auto before_move = board.profile_counts(load_address);
        std::transform(counts.begin(), counts.end(), before_move.begin(), counts.begin(), std::plus<>());
        r.profile = selvark::bench::CodeProfile{link_path, link_base, std::move(counts), r.unpacked};
        const std::uint64_t profiled = std::accumulate(r.profile->counts.begin(), r.profile->counts.end(),
                                                       std::uint64_t{0});
        if (profiled != c.total())
            throw Failure{payload.name + ": the profile holds " + std::to_string(profiled) + " of the " +
                          std::to_string(c.total()) + " instructions: code ran outside the loader"};
    }
    return r;
}

std::string grouped(std::uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

double per_byte(std::uint64_t count, std::size_t bytes)
{
    return static_cast<double>(count) / static_cast<double>(bytes);
}

void print_profile(const Result& r, Detail detail)
{
    const auto link = selvark::elf::File::read(r.profile->link_elf);
    std::printf("\n%s: instructions per function\n", r.name.c_str());
    selvark::bench::print_functions(*r.profile, link);
    std::printf("\n%s: the costliest source lines\n", r.name.c_str());
    selvark::bench::print_lines(*r.profile, link, 40);
    if (detail == Detail::annotate) {
        std::printf("\n%s: executions per instruction\n", r.name.c_str());
        selvark::bench::print_annotated(*r.profile, link);
    }
}

void print(const std::vector<Result>& results, Detail detail)
{
    std::printf("%-10s %11s %10s %14s %10s %9s  %10s %14s %11s %8s\n", "payload", "unpacked", "packed",
                "instructions", "instr/byte", "overhead", "start-up", "decode", "write-back", "rest");
    for (const Result& r : results) {
        const Cost& c = r.cost;
        std::printf("%-10s %11s %10s %14s %10.3f %9s  %10s %14s %11s %8s\n", r.name.c_str(),
                    grouped(r.unpacked).c_str(), grouped(r.packed).c_str(), grouped(c.total()).c_str(),
                    per_byte(c.total(), r.unpacked), grouped(r.overhead).c_str(), grouped(c.startup).c_str(),
                    grouped(c.decode).c_str(), grouped(c.write_back).c_str(), grouped(c.rest).c_str());
    }
    std::printf("\nper unpacked byte:\n%-10s %10s %10s %10s %10s\n", "payload", "start-up", "decode", "write-back",
                "rest");
    for (const Result& r : results) {
        const Cost& c = r.cost;
        std::printf("%-10s %10.3f %10.3f %10.3f %10.4f\n", r.name.c_str(), per_byte(c.startup, r.unpacked),
                    per_byte(c.decode, r.unpacked), per_byte(c.write_back, r.unpacked), per_byte(c.rest, r.unpacked));
    }
    if (detail != Detail::table)
        for (const Result& r : results)
            print_profile(r, detail);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> names;
    Detail detail = Detail::table;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (arg == "--profile" || arg == "--annotate") {
            detail = arg == "--profile" ? Detail::profile : Detail::annotate;
            continue;
        }
        if (arg.starts_with("-")) {
            std::fprintf(stderr, "boot_cost: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
        names.push_back(arg);
    }
    if (names.empty())
        names = {"mips-12m", "mips-4m", "mixed-8m"};

    const fs::path dir = selvark::test::scratch_dir("boot-cost");
    int status = 0;
    try {
        // Every payload first, so that a file that cannot be one stops the run at once.
        std::vector<Payload> payloads;
        for (const std::string& name : names)
            payloads.push_back(named_payload(name));
        std::vector<Result> results;
        for (const Payload& payload : payloads) {
            std::fprintf(stderr, "boot_cost: %s: building and booting\n", payload.name.c_str());
            const fs::path images = dir / std::to_string(results.size());
            fs::create_directories(images);
            results.push_back(measure(payload, images, detail != Detail::table));
        }
        print(results, detail);
    } catch (const Failure& f) {
        std::fprintf(stderr, "boot_cost: %s\n", f.message.c_str());
        status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boot_cost: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
