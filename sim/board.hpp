#pragma once
// The simulated board: a little-endian MIPS32r2 core (Unicorn) with RAM at
// 0x80000000 and the console UART, loaded and entered the way the boot
// firmware does it. Besides running code it records what a test needs to
// see: console bytes and UART accesses, cache operations and syncs, and
// how and where a run ended. The measuring aids that follow a run without
// changing it (watched writes, write reach, profile) are in board_tracing.cpp.
#include "elf32.hpp"
#include "board_memory.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace selvark::sim {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t ram_base = memory::ram_base;
inline constexpr std::uint32_t default_ram_size = memory::default_ram_size;
inline constexpr std::uint32_t uart_page = 0xBE000000;
inline constexpr std::uint32_t uart_base = 0xBE000C00;
inline constexpr std::uint32_t uart_thr = uart_base + 0x00;
inline constexpr std::uint32_t uart_lsr = uart_base + 0x14;
inline constexpr std::uint32_t lsr_idle = 0x60;     // holding register and transmitter empty
inline constexpr std::uint32_t lsr_draining = 0x20; // holding register empty, still shifting out

// What RAM holds at power-on: every byte non-zero and the word depends on its
// address, so a copy from the wrong place or a missed clear shows.
constexpr std::uint32_t power_on_word(std::uint32_t address)
{
    return ((address & ~3u) ^ 0xA5C3E187u) | 0x01010101u;
}

// Status as the boot firmware leaves it: BEV, interrupt-mask bits 15, 13, 10
// and 8, both KSU bits, ERL, EXL and IE set; CU0 clear.
inline constexpr std::uint32_t firmware_status = 0x0040A51F;

namespace reg {
inline constexpr unsigned zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7;
inline constexpr unsigned t0 = 8, t1 = 9, t2 = 10, t3 = 11, t4 = 12, t5 = 13, t6 = 14, t7 = 15;
inline constexpr unsigned s0 = 16, s1 = 17, s2 = 18, s3 = 19, s4 = 20, s5 = 21, s6 = 22, s7 = 23;
inline constexpr unsigned t8 = 24, t9 = 25;
inline constexpr unsigned k0 = 26, k1 = 27, gp = 28, sp = 29, fp = 30, ra = 31;
} // namespace reg

using Registers = std::array<std::uint32_t, 32>;

// Registers given by a rule of the register number; $0 stays 0.
Registers register_pattern(const std::function<std::uint32_t(unsigned)>& value_of);

// The CP0 registers the loader touches, plus what an exception leaves.
struct Cp0 {
    std::uint32_t status = 0;
    std::uint32_t watch_lo = 0; // select 0
    std::uint32_t watch_hi = 0; // select 0
    std::uint32_t cause = 0;
    // Unicorn 2.0.1 keeps no timer state: Count and Compare always read 0,
    // whatever was written.
    std::uint32_t count = 0;
    std::uint32_t compare = 0;
    std::uint32_t epc = 0;
    std::uint32_t bad_vaddr = 0;
};

// The processor state the boot firmware hands over besides the PC.
struct Entry {
    Registers gpr = register_pattern([](unsigned r) { return 0x01010101u * r ^ 0xC0DE0000u; });
    std::uint32_t status = firmware_status;
    // Left non-zero by the firmware so a routine that must clear them shows
    // it did (Cause keeps only its writable IV and DC bits).
    std::uint32_t watch_lo = 0x1234'5678 & ~7u; // no watch enabled
    std::uint32_t watch_hi = 0x0000'0FF8;
    std::uint32_t cause = 0x0880'0000;
};

struct UartAccess {
    enum class Kind : std::uint8_t { load, store };
    Kind kind;
    std::uint32_t address; // absolute, in the UART's page
    unsigned size;         // bytes
    std::uint32_t value;   // stored, or answered to the load
    bool operator==(const UartAccess&) const = default;
};

// A `cache` or `sync` instruction as it executed, in one ordered log.
struct CacheEvent {
    enum class Kind : std::uint8_t { cache, sync };
    Kind kind;
    std::uint8_t op;       // the cache operation code (0 for sync)
    std::uint32_t address; // effective address (0 for sync)
    std::uint32_t pc;
    bool operator==(const CacheEvent&) const = default;
};

// An `mtc0` as it executed: the only way to see Count and Compare written.
struct Cp0Write {
    std::uint8_t reg;
    std::uint8_t select;
    std::uint32_t value;
    std::uint32_t pc;
    bool operator==(const Cp0Write&) const = default;
};

// The first `limit` entries of a log that may run as long as the run, and
// how many there were in all: what a test or a report needs, in memory that
// does not grow with the run.
template <typename Item>
class BoundedLog {
public:
    explicit BoundedLog(std::size_t limit) : limit_(limit) {}
    void add(const Item& item)
    {
        if (kept_.size() < limit_)
            kept_.push_back(item);
        ++count_;
    }
    const std::vector<Item>& kept() const { return kept_; }
    std::uint64_t count() const { return count_; }

private:
    std::size_t limit_;
    std::vector<Item> kept_;
    std::uint64_t count_ = 0;
};

// How many UART accesses, UART violations, console bytes and mtc0 writes the
// board keeps; it counts them all.
inline constexpr std::size_t kept_log_entries = 1 << 16;

struct WatchedWrite {
    std::size_t watch; // which watch reported it
    std::uint32_t address;
    unsigned size;
    std::uint64_t value;
    std::uint32_t pc; // exact in precise mode, else the start of the running block
};

enum class Access : std::uint8_t { read, write, fetch };

struct Outcome {
    enum class Reason : std::uint8_t {
        stop_address, // the PC reached an address given to stop_at(); not executed
        exception,    // the CPU raised an exception
        unmapped,     // a read, write or fetch outside mapped memory
        budget,       // the instruction budget ran out
        spin,         // a branch to itself: the program hangs for good
        translations, // the code translated since power-on passed translated_code_limit
        error,        // Unicorn gave up for another reason (see detail)
    };
    Reason reason = Reason::error;
    std::uint32_t pc = 0;     // where the run stopped or faulted
    bool pc_exact = true;     // false: a fault outside precise mode, pc is its block's start
    std::uint32_t address = 0; // unmapped: the address; address errors: BadVAddr
    Access access = Access::read;
    std::uint32_t exception = 0; // Unicorn's exception number
    bool on_branch_to_self = false; // budget: the PC sits on a branch to itself
    std::uint64_t instructions = 0; // executed since power-on, see Board::instructions()
    std::uint64_t translated_blocks = 0; // translations: blocks translated since power-on
    std::string detail;
};

std::string_view reason_name(Outcome::Reason reason);
std::string_view exception_name(std::uint32_t exception);
// One line: "stopped at 0x82000100", "unmapped write at 0x90000000 (pc 0x80001008)", ...
std::string describe(const Outcome& outcome);
// "0x" and eight hex digits, as the board's messages write addresses.
std::string hex(std::uint32_t value);

// Unicorn keeps every translation it has made until its 1 GiB code buffer
// fills, and crashes there: code that rewrites itself in a loop is translated
// afresh on each pass, about 120 MB of resident memory per million
// instructions. So a run ends once the host code translated since power-on
// would pass this bound, estimated per block from what Unicorn was measured
// to generate at most (precise mode, loads and stores). A whole boot stays
// under 1 MB by this estimate.
inline constexpr std::uint64_t translated_code_limit = 32u << 20;
constexpr std::uint64_t translated_code_estimate(std::uint32_t block_bytes)
{
    constexpr std::uint64_t per_block = 1024, per_code_byte = 48;
    return per_block + per_code_byte * block_bytes;
}

struct BoardOptions {
    std::uint32_t ram_size = default_ram_size;
    // After each THR byte the LSR answers lsr_draining for this many polls.
    unsigned uart_busy_polls = 0;
    // Hooks every instruction: exact counts within a faulting block and
    // exact PCs for faults and watched writes, at some cost in speed.
    bool precise = false;
    // Logs every cache operation and sync (cache_events); without it only
    // their counts are kept, which a boot that writes back tens of MiB needs
    // to stay small.
    bool log_cache_events = true;
};

class Board {
public:
    explicit Board(const BoardOptions& options = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // --- loading and entry, as the boot firmware does it ---
    // Copies bytes into RAM (before or between runs).
    void load(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // Every PT_LOAD segment at its vaddr, zero-filled up to p_memsz; refuses
    // a file that is not a MIPS ELF. Returns e_entry.
    std::uint32_t load_elf(const elf::File& file);
    // Sets all general registers, Status and the other CP0 registers of the
    // entry, and the PC.
    void enter(std::uint32_t pc, const Entry& entry = {});

    // --- symbols, for lookups by name ---
    void set_symbols(const elf::File& file);
    std::optional<std::uint32_t> find_symbol(std::string_view name) const;
    // Throws Error naming the missing symbol.
    std::uint32_t symbol(std::string_view name) const;

    // --- run control ---
    // Stops before the instruction at the address executes; can be armed and
    // disarmed between runs.
    void stop_at(std::uint32_t address);
    void clear_stop(std::uint32_t address);
    // Runs from the current PC until something ends it, or until `budget`
    // more instructions have run. A run that starts on the stop address it
    // last stopped at executes that instruction first.
    Outcome run(std::uint64_t budget = default_budget);
    static constexpr std::uint64_t default_budget = 4'000'000'000;
    // Instructions executed since power-on (probes of CP0 excluded).
    std::uint64_t instructions() const { return instructions_; }

    // --- state after a stop ---
    std::uint32_t pc() const;
    std::uint32_t gpr(unsigned number) const;
    Registers gprs() const;
    void set_gpr(unsigned number, std::uint32_t value);
    std::uint32_t hi() const;
    std::uint32_t lo() const;
    // Status from the register file, the rest read by a short mfc0 sequence
    // in a scratch page; registers, PC, counts and logs are left as they were.
    Cp0 cp0();

    // --- memory ---
    std::uint32_t ram_size() const { return static_cast<std::uint32_t>(ram_.size()); }
    // A view of RAM; throws Error if the range is not inside it.
    std::span<const std::uint8_t> ram(std::uint32_t address, std::uint32_t length) const;
    std::uint32_t read_word(std::uint32_t address) const;
    void dump(std::uint32_t address, std::uint32_t length, const std::filesystem::path& file) const;

    // --- the console UART ---
    // Each of these keeps its first kept_log_entries and counts the rest, so
    // that an image that polls or prints for its whole budget leaves the
    // board at its usual size.
    // The bytes sent; the sink sees every one of them as it is sent.
    const std::vector<std::uint8_t>& console() const { return console_.kept(); }
    std::uint64_t console_count() const { return console_.count(); }
    std::string console_text() const { return std::string(console().begin(), console().end()); }
    void on_console(std::function<void(std::uint8_t)> sink) { console_sink_ = std::move(sink); }
    const std::vector<UartAccess>& uart_accesses() const { return uart_log_.kept(); }
    std::uint64_t uart_access_count() const { return uart_log_.count(); }
    // Accesses of another register or of another size than 32 bits.
    const std::vector<UartAccess>& uart_violations() const { return uart_violations_.kept(); }
    std::uint64_t uart_violation_count() const { return uart_violations_.count(); }

    // --- cache operations and syncs ---
    // Hooks each `cache` and `sync` instruction found in `code` at every one
    // of `places` + its offset (code runs at its load address before it moves
    // to its link address). An event is logged only while the instruction
    // word is still in memory, so later code loaded over a place is ignored.
    void hook_cache_ops(std::span<const std::uint8_t> code, std::span<const std::uint32_t> places);
    const std::vector<CacheEvent>& cache_events() const { return cache_log_; }
    // The same for `mtc0` instructions, logged with the value written (the
    // first kept_log_entries of them, all counted).
    void hook_cp0_writes(std::span<const std::uint8_t> code, std::span<const std::uint32_t> places);
    const std::vector<Cp0Write>& cp0_writes() const { return cp0_log_.kept(); }
    std::uint64_t cp0_write_count() const { return cp0_log_.count(); }
    std::size_t cache_op_count(std::uint8_t op) const;
    std::size_t sync_count() const;

    // === Measuring aids (board_tracing.cpp) ===
    // They follow a run without changing it, and each costs only when asked for.

    // --- watched writes ---
    // Reports every write that touches [begin, end); returns the watch's number.
    std::size_t watch_writes(std::uint32_t begin, std::uint32_t end);
    const std::vector<WatchedWrite>& watched_writes() const { return watched_writes_; }
    std::vector<WatchedWrite> watched_writes(std::size_t watch) const;

    // --- how far writes reach ---
    // Follows the writes into [begin, end) from now on, keeping only how far
    // up they reached and nothing per write, so a whole kernel's unpacking
    // can be followed (any write hook slows every store: a 16 MiB boot takes
    // about a fifth longer). A second call starts over on its range.
    void track_write_reach(std::uint32_t begin, std::uint32_t end);
    // One past the highest byte written into the tracked range since
    // track_write_reach, or its begin if nothing was written there.
    std::uint32_t write_reach() const;

    // --- execution profile ---
    // From now on, counts how often each instruction word in [begin, end)
    // executes; per-block mode only. Off unless asked for. A fault inside a
    // block counts the whole block.
    void profile(std::uint32_t begin, std::uint32_t end);
    // The counts of the range profiled from begin, one per word.
    std::vector<std::uint64_t> profile_counts(std::uint32_t begin) const;

private:
    struct Engine;
    struct CodeSite {
        std::uint32_t word;
    };
    struct Block {
        std::uint32_t address = 0;
        std::uint32_t size = 0;
    };

    friend struct Hooks;
    void flush_translations();
    // Hooks `callback` at each place + offset of the words of `code` that match.
    void hook_sites(std::span<const std::uint8_t> code, std::span<const std::uint32_t> places,
                    bool (*match)(std::uint32_t), void* callback);
    // Hooks `callback` on every write that can touch [begin, end); returns the hook.
    std::size_t hook_writes(std::uint32_t begin, std::uint32_t end, void* callback, void* data);
    void unhook(std::size_t hook);
    // The instruction word hooked at pc, if it is still the one in memory and
    // the guest, not one of the board's own probes, is running.
    std::optional<std::uint32_t> live_site(std::uint32_t pc) const;
    std::uint32_t current_pc_estimate() const;
    bool ram_contains(std::uint32_t address, std::uint32_t length) const;
    // Runs `length` instructions at `begin` with $1..$7 taken from and
    // returned in regs; everything else is put back.
    void probe(std::uint32_t begin, std::size_t length, Registers& regs);

    std::unique_ptr<Engine> engine_;
    BoardOptions options_;
    std::vector<std::uint8_t> ram_;
    std::optional<elf::File> symbols_;

    std::map<std::uint32_t, std::size_t> stops_; // address -> hook
    std::map<std::uint32_t, CodeSite> code_sites_;

    BoundedLog<std::uint8_t> console_{kept_log_entries};
    std::function<void(std::uint8_t)> console_sink_;
    BoundedLog<UartAccess> uart_log_{kept_log_entries};
    BoundedLog<UartAccess> uart_violations_{kept_log_entries};
    unsigned uart_busy_left_ = 0;
    std::vector<CacheEvent> cache_log_;
    std::array<std::size_t, 32> cache_op_counts_{};
    std::size_t sync_count_ = 0;
    BoundedLog<Cp0Write> cp0_log_{kept_log_entries};

    // State of the current run, shared with the hooks.
    std::uint64_t instructions_ = 0;
    std::uint64_t run_start_ = 0;
    std::uint64_t budget_ = 0;
    Block block_;
    std::uint32_t precise_pc_ = 0;
    std::optional<std::uint32_t> pass_stop_once_;
    std::optional<std::uint32_t> last_stop_;
    bool probing_ = false;
    std::optional<Outcome> outcome_;
    std::uint64_t translated_blocks_ = 0;
    std::uint64_t translated_code_ = 0; // estimated, see translated_code_estimate

    // --- the measuring aids' state (board_tracing.cpp) ---
    struct Watch {
        Board* board; // each watch is its own hook's context
        std::size_t index;
        std::uint32_t begin;
        std::uint32_t end;
    };
    struct Reach {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        std::uint32_t high = 0;
        std::optional<std::size_t> hook;
    };
    struct Profile {
        std::uint32_t begin;
        std::uint32_t end;
        // +n where n executions of a run of words start, -n past their end.
        std::vector<std::int64_t> edges;
    };
    friend struct TracingHooks;
    // Adds `times` executions of the words in [begin, end) to the profiles.
    void count_words(std::uint32_t begin, std::uint32_t end, std::int64_t times);

    std::deque<Watch> watches_; // a deque: the hooks hold their addresses
    std::vector<WatchedWrite> watched_writes_;
    Reach reach_;
    std::vector<Profile> profiles_;
};

// True for the branches that can only loop on themselves (`b .`,
// `beq rX,rX,.`, `bal .`, `j .`); the delay slot cannot change that.
bool is_branch_to_self(std::uint32_t word, std::uint32_t pc);

// --- booting the loader's image files ---
struct ImageBoot {
    std::filesystem::path image; // the image file (ELF), or the raw image with in_place
    // The loader's linked ELF; default: loader-link.elf next to the image.
    std::optional<std::filesystem::path> link_elf = std::nullopt;
    bool in_place = false; // raw image (or the ELF's segment) at link_base, entered there
    Entry entry = {};
};

// What a boot read: the loader's linked ELF, for its symbols and their
// sizes, and where the raw image was put.
struct BootedImage {
    elf::File link;             // the loader's linked ELF
    std::uint32_t load_address; // where the raw image, linked at link_base, was put in RAM
};

// Loads symbols, hooks the loader's cache, sync and mtc0 instructions over its code
// [link_base, literal_pool_start) at both its link and load addresses, puts
// the image where the firmware would and enters it. Throws Error with one
// line naming the file at fault.
BootedImage boot_image(Board& board, const ImageBoot& boot);

} // namespace selvark::sim
