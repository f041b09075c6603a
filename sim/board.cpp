/*
 * Runs MIPS32 little-endian code in Unicorn, with RAM held in a host buffer and a UART page
 * answered by callbacks. A caller loads code, sets the starting state with enter() and calls
 * run(), during which Unicorn calls the hooks. The first hook with a reason to stop stores it in
 * outcome_ and later ones leave it alone; run() then completes that record and returns it. CP0
 * registers are reached by running short probe sequences on the same processor, and probing_ keeps
 * the hooks from counting or reporting those. Code or hooks that change between runs need the old
 * translations dropped, which the loading and hooking methods do themselves.
 */
#include "board.hpp"

#include "file_io.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

namespace selvark::sim {
namespace {

// A page outside RAM where the board runs its own short CP0 sequences.
constexpr std::uint32_t scratch_base = 0xBFC00000;
constexpr std::uint32_t page_size = 0x1000;

constexpr std::uint32_t cp0_watch_lo = 18, cp0_watch_hi = 19, cp0_cause = 13, cp0_count = 9, cp0_compare = 11,
                        cp0_epc = 14, cp0_bad_vaddr = 8;
// Execution hazard barrier: as the last word of the write probe it makes the CP0 writes before it
// take effect before anything that runs later.
constexpr std::uint32_t ehb = 0x000000C0;
// Unicorn's numbers for the address-error exceptions, which set BadVAddr.
constexpr std::uint32_t excp_adel = 12, excp_ades = 13;

// rt sits at bit 16, rd at bit 11 and the select field stays 0: mfc0(3, 13) is 0x40000000 |
// 0x30000 | 0x6800 = 0x40036800.
constexpr std::uint32_t mfc0(unsigned rt, unsigned rd) { return 0x40000000u | rt << 16 | rd << 11; }
constexpr std::uint32_t mtc0(unsigned rt, unsigned rd) { return 0x40800000u | rt << 16 | rd << 11; }

// Registers $1..$7 carry the values in and out of the probes.
constexpr std::array<std::uint32_t, 7> read_cp0_code{
    mfc0(1, cp0_watch_lo), mfc0(2, cp0_watch_hi), mfc0(3, cp0_cause), mfc0(4, cp0_count),
    mfc0(5, cp0_compare),  mfc0(6, cp0_epc),      mfc0(7, cp0_bad_vaddr)};
constexpr std::array<std::uint32_t, 4> write_cp0_code{mtc0(1, cp0_watch_lo), mtc0(2, cp0_watch_hi),
                                                      mtc0(3, cp0_cause), ehb};
// The sequences share the scratch page at a spacing of 0x100; the longest, the read probe, takes 7
// * 4 = 28 bytes, so they cannot overlap.
constexpr std::uint32_t read_cp0_at = scratch_base;
constexpr std::uint32_t write_cp0_at = scratch_base + 0x100;
// Where a fault sends the PC (a `b .`): Unicorn would go on from 0 and
// fault again, overwriting what the first fault left in CP0.
constexpr std::uint32_t parking_at = scratch_base + 0x200;
// The branch offset of -1 word counts from the delay slot, so the target is pc + 4 - 4 = pc. The
// zero word is the nop in that slot.
constexpr std::array<std::uint32_t, 2> parking_code{0x1000FFFF, 0};
// Never a PC, so runs end only through hooks. (An end address beyond 32 bits
// upsets Unicorn's exception path: BadVAddr comes out as all ones.)
constexpr std::uint32_t no_until = scratch_base + page_size - 4;

constexpr int gpr_id(unsigned number) { return UC_MIPS_REG_0 + static_cast<int>(number); }

// Fills in the reason and the place only; the hooks add the fields that belong to their own reason
// afterwards.
Outcome ended(Outcome::Reason reason, std::uint32_t pc)
{
    Outcome o;
    o.reason = reason;
    o.pc = pc;
    return o;
}

bool is_cache(std::uint32_t word) { return word >> 26 == 0x2F; }
// The mask leaves out bits 6 to 10, the stype field, so a sync of any type matches.
bool is_sync(std::uint32_t word) { return (word & 0xFFFFF83Fu) == 0x0000000Fu; }
bool is_cache_or_sync(std::uint32_t word) { return is_cache(word) || is_sync(word); }
// The mask ignores rt, rd and the select field, so a write to any CP0 register from any general
// register matches.
bool is_mtc0(std::uint32_t word) { return (word & 0xFFE007F8u) == 0x40800000u; }

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        throw Error(std::string(what) + ": " + uc_strerror(err));
}

} // namespace

std::string hex(std::uint32_t value)
{
    // "0x", eight digits and the NUL take 11 bytes, so the text is never cut.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Owns the Unicorn handle. The pointer is still null when uc_open fails and the Board constructor
// throws, hence the test before closing.
struct Board::Engine {
    uc_engine* uc = nullptr;
    bool probe_failed = false;
    ~Engine()
    {
        if (uc != nullptr)
            uc_close(uc);
    }
};

// Callbacks from Unicorn; they reach the board's private state.
struct Hooks {
    // data is the Board pointer given when the hook was added.
    static Board& of(void* data) { return *static_cast<Board*>(data); }

    // Called as a block is about to run. Without precise mode the whole block is counted in
    // advance, and stop() takes back what did not run; in precise mode instruction() does the
    // counting and this hook only looks for spins.
    static void block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* data)
    {
        Board& b = of(data);
        if (b.probing_)
            return;
        if (b.outcome_) {
            // A stop asked for by an exception hook takes effect only here.
            uc_emu_stop(uc);
            return;
        }
        const auto pc = static_cast<std::uint32_t>(address);
        // A block of just a branch to itself and its delay slot never ends
        // (unless the caller asked to stop right there).
        if (size == 8 && b.ram_contains(pc, 4) && is_branch_to_self(b.read_word(pc), pc) && !b.stops_.contains(pc)) {
            b.outcome_ = ended(Outcome::Reason::spin, pc);
            uc_emu_stop(uc);
            return;
        }
        if (b.options_.precise)
            return;
        const std::uint64_t count = size / 4;
        // Blocks are not split, so a run can end short of its budget: with 8 of 10 instructions
        // used, a block of 3 is refused because 8 + 3 > 10.
        if (b.instructions_ - b.run_start_ + count > b.budget_) {
            b.outcome_ = ended(Outcome::Reason::budget, pc);
            uc_emu_stop(uc);
            return;
        }
        b.instructions_ += count;
        // Kept for stop(), which needs the range just counted, and for faults, which are reported
        // at the block's start.
        b.block_ = {pc, size};
        if (!b.profiles_.empty())
            b.count_words(pc, pc + size, 1);
    }

    // Installed in precise mode only. It counts an instruction before it runs, so the hooks that
    // find it did not complete subtract one again. A budget of 10 lets exactly ten run: the next
    // call finds 10 >= 10.
    static void instruction(uc_engine* uc, std::uint64_t address, std::uint32_t, void* data)
    {
        Board& b = of(data);
        if (b.probing_ || b.outcome_)
            return;
        const auto pc = static_cast<std::uint32_t>(address);
        if (b.instructions_ - b.run_start_ >= b.budget_) {
            b.outcome_ = ended(Outcome::Reason::budget, pc);
            uc_emu_stop(uc);
            return;
        }
        ++b.instructions_;
        b.precise_pc_ = pc;
    }

    // Called just before the instruction at a stop address; the PC reported is that address, and
    // the instruction is left for the next run.
    static void stop(uc_engine* uc, std::uint64_t address, std::uint32_t, void* data)
    {
        Board& b = of(data);
        if (b.probing_ || b.outcome_)
            return;
        const auto pc = static_cast<std::uint32_t>(address);
        // Armed by run() when it starts on the stop that ended the previous run; otherwise the run
        // would end there again without progress. It is used up at once, so a loop that comes back
        // to the address does stop.
        if (b.pass_stop_once_ == pc) {
            b.pass_stop_once_.reset();
            return;
        }
        // The stop comes before the instruction runs: take back what was
        // counted for it (and, per block, for the rest of its block).
        if (b.options_.precise)
            --b.instructions_;
        else if (pc >= b.block_.address && pc < b.block_.address + b.block_.size) {
            // A block of 24 bytes at 0x80001000 was counted as 6. A stop at 0x80001008 takes back
            // (0x80001018 - 0x80001008) / 4 = 4, leaving the 2 that ran.
            b.instructions_ -= (b.block_.address + b.block_.size - pc) / 4;
            if (!b.profiles_.empty())
                b.count_words(pc, b.block_.address + b.block_.size, -1);
        }
        b.outcome_ = ended(Outcome::Reason::stop_address, pc);
        uc_emu_stop(uc);
    }

    // Records a cache or sync instruction at a site set up by hook_sites(). The counters run
    // whether or not logging is on; only the log entries depend on the option.
    static void cache_site(uc_engine* uc, std::uint64_t address, std::uint32_t, void* data)
    {
        Board& b = of(data);
        const auto pc = static_cast<std::uint32_t>(address);
        const auto word = b.live_site(pc);
        if (!word)
            return;
        const bool log = b.options_.log_cache_events;
        if (is_sync(*word)) {
            ++b.sync_count_;
            if (log)
                b.cache_log_.push_back({CacheEvent::Kind::sync, 0, 0, pc});
            return;
        }
        const auto op = static_cast<std::uint8_t>(*word >> 16 & 31);
        ++b.cache_op_counts_[op];
        if (!log)
            return;
        std::uint32_t base = 0;
        uc_reg_read(uc, gpr_id(*word >> 21 & 31), &base);
        // The offset is signed: 0xFFE0 becomes -32, and adding it modulo 2^32 gives base - 32, the
        // address the instruction works on.
        const auto offset = static_cast<std::uint32_t>(static_cast<std::int16_t>(*word & 0xFFFF));
        b.cache_log_.push_back({CacheEvent::Kind::cache, op, base + offset, pc});
    }

    // Runs before the mtc0 does, so the value is taken from the source register rather than from
    // CP0, which still holds the old one.
    static void cp0_site(uc_engine* uc, std::uint64_t address, std::uint32_t, void* data)
    {
        Board& b = of(data);
        const auto pc = static_cast<std::uint32_t>(address);
        const auto word = b.live_site(pc);
        if (!word)
            return;
        std::uint32_t value = 0;
        uc_reg_read(uc, gpr_id(*word >> 16 & 31), &value);
        b.cp0_log_.add(
            {static_cast<std::uint8_t>(*word >> 11 & 31), static_cast<std::uint8_t>(*word & 7), value, pc});
    }

    // Unicorn calls this for a block it has just translated, before the block
    // runs, except the first block of each run: a run that rewrites its own
    // code translates block after block within the run, so the few it misses
    // do not matter to the bound.
    static void translated(uc_engine* uc, uc_tb* block, uc_tb*, void* data)
    {
        Board& b = of(data);
        ++b.translated_blocks_;
        // Neither total is cleared by run(), so the limit covers successive runs of one board
        // together. Probe blocks are added too, but cannot trigger the stop.
        b.translated_code_ += translated_code_estimate(block->size);
        // The board's own probes translate a few blocks and must still work.
        if (b.translated_code_ <= translated_code_limit || b.probing_ || b.outcome_)
            return;
        Outcome o = ended(Outcome::Reason::translations, static_cast<std::uint32_t>(block->pc));
        o.translated_blocks = b.translated_blocks_;
        b.outcome_ = o;
        uc_emu_stop(uc);
    }

    // Handles processor exceptions. The stop and the move to the parking loop come before the
    // tests, because a fault inside a probe needs both as well.
    static void interrupt(uc_engine* uc, std::uint32_t number, void* data)
    {
        Board& b = of(data);
        uc_emu_stop(uc);
        uc_reg_write(uc, UC_MIPS_REG_PC, &parking_at);
        if (b.probing_) {
            // probe() turns this flag into an Error once it has restored the registers.
            b.engine_->probe_failed = true;
            return;
        }
        if (b.outcome_)
            return;
        if (b.options_.precise)
            --b.instructions_; // the faulting instruction did not complete
        // Without precise mode this is the start of the faulting block, and the count still
        // includes the whole block; pc_exact tells the reader which kind of address it is.
        Outcome o = ended(Outcome::Reason::exception, b.current_pc_estimate());
        o.pc_exact = b.options_.precise;
        o.exception = number;
        b.outcome_ = o;
    }

    // Handles accesses to addresses with nothing mapped. Returning false tells Unicorn that the
    // access was not repaired, so emulation ends; run() then prefers the outcome stored here to
    // Unicorn's own error.
    static bool unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* data)
    {
        Board& b = of(data);
        if (b.probing_) {
            b.engine_->probe_failed = true;
            return false;
        }
        if (b.outcome_)
            return false;
        Outcome o = ended(Outcome::Reason::unmapped, 0);
        o.address = static_cast<std::uint32_t>(address);
        if (type == UC_MEM_FETCH_UNMAPPED) {
            // Fetches fail while translating, before any hook of that code.
            o.access = Access::fetch;
            // The address that could not be fetched is itself the PC. Nothing was counted for it,
            // so nothing is taken back, unlike for a data access.
            o.pc = o.address;
        } else {
            o.access = type == UC_MEM_WRITE_UNMAPPED ? Access::write : Access::read;
            if (b.options_.precise)
                --b.instructions_;
            o.pc = b.current_pc_estimate();
            o.pc_exact = b.options_.precise;
        }
        b.outcome_ = o;
        return false;
    }

    // Answers loads from the UART page. Only a 32-bit load of the line-status register gets a
    // status; any other is noted as a violation and reads as 0. Both kinds go into the access log.
    static std::uint64_t uart_read(uc_engine*, std::uint64_t offset, unsigned size, void* data)
    {
        Board& b = of(data);
        const std::uint32_t address = uart_page + static_cast<std::uint32_t>(offset);
        UartAccess access{UartAccess::Kind::load, address, size, 0};
        if (address == uart_lsr && size == 4) {
            // Each store to the transmitter refills this counter. With uart_busy_polls at 3, the
            // next three status loads say draining and the fourth says idle.
            if (b.uart_busy_left_ > 0) {
                --b.uart_busy_left_;
                access.value = lsr_draining;
            } else {
                access.value = lsr_idle;
            }
        } else {
            b.uart_violations_.add(access);
        }
        b.uart_log_.add(access);
        return access.value;
    }

    // Handles stores to the UART page. The access is logged before it is judged, so the log also
    // holds stores that are refused and never reach the console.
    static void uart_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* data)
    {
        Board& b = of(data);
        const std::uint32_t address = uart_page + static_cast<std::uint32_t>(offset);
        const UartAccess access{UartAccess::Kind::store, address, size, static_cast<std::uint32_t>(value)};
        b.uart_log_.add(access);
        if (address != uart_thr || size != 4) {
            b.uart_violations_.add(access);
            return;
        }
        // The console gets the low byte only: a sign-extended 0xFFFFFFE9 prints as 0xE9, while the
        // log keeps the whole word.
        const auto byte = static_cast<std::uint8_t>(value);
        b.console_.add(byte);
        b.uart_busy_left_ = b.options_.uart_busy_polls;
        if (b.console_sink_)
            b.console_sink_(byte);
    }
};

// Starts at $1, so entry 0 stays 0 as the hardwired zero register requires.
Registers register_pattern(const std::function<std::uint32_t(unsigned)>& value_of)
{
    Registers regs{};
    for (unsigned r = 1; r < regs.size(); ++r)
        regs[r] = value_of(r);
    return regs;
}

// Accepts only forms that jump whatever the registers hold: beq of a register with itself, bgez or
// bgezal on $0, and j. A conditional branch to itself could still fall through, so it is no proof
// of a spin.
bool is_branch_to_self(std::uint32_t word, std::uint32_t pc)
{
    const std::uint32_t opcode = word >> 26;
    const std::uint32_t rs = word >> 21 & 31;
    const std::uint32_t rt = word >> 16 & 31;
    const bool offset_self = (word & 0xFFFF) == 0xFFFF;
    if (opcode == 0x04 && rs == rt && offset_self) // beq rX, rX, .  (b . is beq $0, $0, .)
        return true;
    if (opcode == 0x01 && rs == 0 && (rt == 0x01 || rt == 0x11) && offset_self) // bgez/bgezal $0, .
        return true;
    // A jump takes its top four bits from the delay slot's address. At 0x80001000 the word
    // 0x08000400 gives 0x80000000 + (0x400 << 2) = 0x80001000, a jump to itself.
    if (opcode == 0x02) // j .
        return ((pc + 4) & 0xF0000000u) + ((word & 0x03FFFFFFu) << 2) == pc;
    return false;
}

std::string_view reason_name(Outcome::Reason reason)
{
    switch (reason) {
    case Outcome::Reason::stop_address: return "stop address";
    case Outcome::Reason::exception: return "exception";
    case Outcome::Reason::unmapped: return "unmapped access";
    case Outcome::Reason::budget: return "budget exhausted";
    case Outcome::Reason::spin: return "spin";
    case Outcome::Reason::translations: return "translation limit";
    case Outcome::Reason::error: return "error";
    }
    return "?";
}

// Takes the numbers Unicorn gives the interrupt hook, which differ from the codes in the Cause
// register: an address error on load is 12 here and 4 there.
std::string_view exception_name(std::uint32_t exception)
{
    switch (exception) {
    case 8: return "interrupt";
    case excp_adel: return "address error on load or fetch";
    case excp_ades: return "address error on store";
    case 15: return "bus error";
    case 17: return "syscall";
    case 18: return "break";
    case 19: return "coprocessor unusable";
    case 20: return "reserved instruction";
    case 21: return "integer overflow";
    case 22: return "trap";
    default: return "exception";
    }
}

std::string describe(const Outcome& o)
{
    const std::string where = (o.pc_exact ? "pc " : "in the block at ") + hex(o.pc);
    switch (o.reason) {
    case Outcome::Reason::stop_address: return "stopped at " + hex(o.pc);
    case Outcome::Reason::spin: return "spin: branch to itself at " + hex(o.pc);
    case Outcome::Reason::budget:
        return "instruction budget exhausted at " + hex(o.pc) + (o.on_branch_to_self ? " (a branch to itself)" : "");
    case Outcome::Reason::exception: {
        std::string text = "exception " + std::to_string(o.exception) + " (" + std::string(exception_name(o.exception)) +
                           ") " + where;
        // run() looks up the faulting address for these two exceptions only, so for others the
        // field would mean nothing.
        if (o.exception == excp_adel || o.exception == excp_ades)
            text += ", address " + hex(o.address);
        return text;
    }
    case Outcome::Reason::unmapped: {
        // Indexed by the numeric value of Access, so the texts must keep the order of its
        // enumerators.
        static constexpr std::array<const char*, 3> kinds{"read", "write", "fetch"};
        return std::string("unmapped ") + kinds[static_cast<std::size_t>(o.access)] + " at " + hex(o.address) + " (" +
               where + ")";
    }
    case Outcome::Reason::translations:
        return std::to_string(o.translated_blocks) +
               " blocks of code translated, too many for the simulated board (does the image keep rewriting its "
               "own code?), before the block at " + hex(o.pc);
    case Outcome::Reason::error: return "emulation error at " + hex(o.pc) + ": " + o.detail;
    }
    return "?";
}

// Checks the size first, then opens the emulator, fills and maps memory, and adds the permanent
// hooks last. Any failure throws, and engine_ then closes what was opened.
Board::Board(const BoardOptions& options) : engine_(std::make_unique<Engine>()), options_(options)
{
    if (const std::string problem = memory::ram_size_problem(options.ram_size); !problem.empty())
        throw Error(problem);
    check(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &engine_->uc),
          "cannot open the MIPS emulator");
    uc_engine* uc = engine_->uc;

    ram_.resize(options.ram_size);
    for (std::uint32_t at = 0; at < ram_.size(); at += 4) {
        const std::uint32_t word = power_on_word(ram_base + at);
        std::memcpy(&ram_[at], &word, 4); // the host is little-endian like the target
    }
    // Unicorn works directly on the vector's storage, so host reads and the program see the same
    // bytes. The vector must not be resized after this, as that could move the storage away from
    // the mapping.
    check(uc_mem_map_ptr(uc, ram_base, ram_.size(), UC_PROT_ALL, ram_.data()), "cannot map RAM");
    check(uc_mem_map(uc, scratch_base, page_size, UC_PROT_ALL), "cannot map the scratch page");
    check(uc_mem_write(uc, read_cp0_at, read_cp0_code.data(), sizeof read_cp0_code), "cannot write the probes");
    check(uc_mem_write(uc, write_cp0_at, write_cp0_code.data(), sizeof write_cp0_code), "cannot write the probes");
    check(uc_mem_write(uc, parking_at, parking_code.data(), sizeof parking_code), "cannot write the probes");
    check(uc_mmio_map(uc, uart_page, page_size, &Hooks::uart_read, this, &Hooks::uart_write, this),
          "cannot map the UART");

    uc_hook h;
    // A begin of 1 above an end of 0 is Unicorn's way of asking for a hook on all addresses. The
    // handle is reused because none of the hooks added here is removed singly.
    check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::block), this, 1, 0), "block hook");
    if (options.precise)
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::instruction), this, 1, 0),
              "instruction hook");
    check(uc_hook_add(uc, &h, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void*>(&Hooks::translated), this, 1, 0),
          "translation hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&Hooks::unmapped), this, 1, 0),
          "unmapped-access hook");
}

// Defined here because Engine is complete only in this file, and destroying the pointer to it
// needs the full type.
Board::~Board() = default;

void Board::flush_translations()
{
    // Hooks of an address take effect when its code is translated, so code
    // translated before a hook was added must be translated again. Only the
    // mapped code ranges: a full flush makes Unicorn touch its whole 1 GiB
    // translation buffer.
    uc_engine* uc = engine_->uc;
    uc_ctl_remove_cache(uc, ram_base, std::uint64_t{ram_base} + ram_.size());
    uc_ctl_remove_cache(uc, scratch_base, std::uint64_t{scratch_base} + page_size);
}

// Compares by subtraction so that address + length cannot wrap. With 64 MiB, 4 bytes at 0x83FFFFFC
// fit and 8 do not. A length of 0 is accepted even at the very end of RAM.
bool Board::ram_contains(std::uint32_t address, std::uint32_t length) const
{
    return address >= ram_base && address - ram_base <= ram_.size() && length <= ram_.size() - (address - ram_base);
}

std::uint32_t Board::current_pc_estimate() const { return options_.precise ? precise_pc_ : block_.address; }

void Board::load(std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    // The second test catches a size that the cast shortened: 2^32 + 4 bytes would pass the first
    // as 4.
    if (!ram_contains(address, static_cast<std::uint32_t>(bytes.size())) || bytes.size() > ram_.size())
        throw Error(std::to_string(bytes.size()) + " bytes at " + hex(address) + " do not fit in RAM");
    std::copy(bytes.begin(), bytes.end(), ram_.begin() + (address - ram_base));
    // The copy goes into RAM without Unicorn noticing, so code already translated from these
    // addresses would otherwise go on running in its old form.
    flush_translations();
}

// Places each loadable segment at its virtual address and returns the entry point without touching
// the PC; the caller passes it on to enter(). If a later segment is refused, the earlier ones
// remain in RAM.
std::uint32_t Board::load_elf(const elf::File& file)
{
    if (file.header().machine != elf::em_mips)
        throw Error("not a MIPS ELF file (machine " + std::to_string(file.header().machine) + ")");
    bool loaded = false;
    for (const auto& segment : file.segments()) {
        if (segment.type != elf::pt_load)
            continue;
        // Keeps the subtraction in the fill below from wrapping to a huge count.
        if (segment.memsz < segment.filesz)
            throw Error("segment at " + hex(segment.vaddr) + " has a file size above its memory size");
        if (!ram_contains(segment.vaddr, segment.memsz))
            throw Error("segment at " + hex(segment.vaddr) + " of " + std::to_string(segment.memsz) +
                        " bytes lies outside RAM");
        load(segment.vaddr, file.contents(segment));
        // Clears the part that has no bytes in the file: a file size of 0x100 and a memory size of
        // 0x180 zero the last 0x80 bytes, which would otherwise keep their previous contents.
        std::fill_n(ram_.begin() + (segment.vaddr - ram_base) + segment.filesz, segment.memsz - segment.filesz, 0);
        loaded = true;
    }
    if (!loaded)
        throw Error("no loadable segment");
    return file.header().entry;
}

// Runs one of the CP0 sequences on the board's own processor. regs[1] to regs[7] are its input and
// come back as its output; the processor's general registers and PC are put back afterwards,
// before any throw, so a failed probe leaves them as they were.
void Board::probe(std::uint32_t begin, std::size_t length, Registers& regs)
{
    uc_engine* uc = engine_->uc;
    const Registers saved = gprs();
    const std::uint32_t saved_pc = pc();
    for (unsigned r = 1; r <= 7; ++r)
        uc_reg_write(uc, gpr_id(r), &regs[r]);
    probing_ = true;
    engine_->probe_failed = false;
    // The end address lies just past the last word, for the read probe scratch_base + 28, so the
    // run ends without a hook.
    const uc_err err = uc_emu_start(uc, begin, begin + 4 * length, 0, 0);
    probing_ = false;
    for (unsigned r = 1; r <= 7; ++r)
        uc_reg_read(uc, gpr_id(r), &regs[r]);
    for (unsigned r = 1; r < saved.size(); ++r)
        uc_reg_write(uc, gpr_id(r), &saved[r]);
    uc_reg_write(uc, UC_MIPS_REG_PC, &saved_pc);
    // Both tests are needed: interrupt() ends a faulting probe by an ordinary stop request, which
    // need not show up as an error in err.
    if (err != UC_ERR_OK || engine_->probe_failed)
        throw Error("cannot reach the CP0 registers in the processor's present state");
}

// Sets the state a run starts from. The order matters: the probe restores the old general
// registers, so the new ones must follow it, and the new Status may forbid CP0 access, so it must
// not be in force while the probe runs.
void Board::enter(std::uint32_t entry_pc, const Entry& entry)
{
    Registers values{};
    values[1] = entry.watch_lo;
    values[2] = entry.watch_hi;
    values[3] = entry.cause;
    probe(write_cp0_at, write_cp0_code.size(), values);
    uc_engine* uc = engine_->uc;
    for (unsigned r = 1; r < entry.gpr.size(); ++r)
        uc_reg_write(uc, gpr_id(r), &entry.gpr[r]);
    uc_reg_write(uc, UC_MIPS_REG_CP0_STATUS, &entry.status);
    uc_reg_write(uc, UC_MIPS_REG_PC, &entry_pc);
    // Without this, entering at the address of the last stop would count as resuming from it, and
    // the stop there would be passed over.
    last_stop_.reset();
}

void Board::set_symbols(const elf::File& file) { symbols_ = file; }

std::optional<std::uint32_t> Board::find_symbol(std::string_view name) const
{
    return symbols_ ? symbols_->symbol_value(name) : std::nullopt;
}

std::uint32_t Board::symbol(std::string_view name) const
{
    if (const auto value = find_symbol(name))
        return *value;
    throw Error("no symbol " + std::string(name) + (symbols_ ? " in the loader's ELF" : " (no symbols loaded)"));
}

// Adding a stop twice changes nothing. Begin and end are the same address, so the hook fires for
// that single instruction.
void Board::stop_at(std::uint32_t address)
{
    if (stops_.contains(address))
        return;
    uc_hook h;
    check(uc_hook_add(engine_->uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::stop), this, address, address),
          "stop hook");
    stops_[address] = h;
    flush_translations();
}

void Board::clear_stop(std::uint32_t address)
{
    const auto it = stops_.find(address);
    if (it == stops_.end())
        return;
    unhook(it->second);
    stops_.erase(it);
    flush_translations();
}

// Runs from the current PC until a hook ends it. The budget applies to this call alone, measured
// from run_start_, while the count in the result is the board's running total: 100 instructions
// earlier and 20 now report 120.
Outcome Board::run(std::uint64_t budget)
{
    outcome_.reset();
    budget_ = budget;
    run_start_ = instructions_;
    block_ = {};
    const std::uint32_t start = pc();
    pass_stop_once_.reset();
    // Skips the stop only when the last run ended on it and the PC has not moved since; a start on
    // any other stop address ends there at once.
    if (last_stop_ == start && stops_.contains(start))
        pass_stop_once_ = start;

    const uc_err err = uc_emu_start(engine_->uc, start, no_until, 0, 0);
    // outcome_ is empty only if Unicorn gave up without a hook noticing, and the detail then
    // carries its error text.
    Outcome o = outcome_.value_or(ended(Outcome::Reason::error, pc()));
    if (!outcome_)
        o.detail = err != UC_ERR_OK ? uc_strerror(err) : "the emulator stopped for no known reason";
    // The RAM test comes first because read_word() throws for an address outside RAM, and a run
    // may end in the scratch page.
    if (o.reason == Outcome::Reason::budget)
        o.on_branch_to_self = ram_contains(o.pc, 4) && is_branch_to_self(read_word(o.pc), o.pc);
    if (o.reason == Outcome::Reason::exception && (o.exception == excp_adel || o.exception == excp_ades)) {
        try {
            // Reads BadVAddr through a probe, which throws if the processor's state denies CP0
            // access.
            o.address = cp0().bad_vaddr;
        } catch (const Error&) {
            // the report goes out without the address
        }
    }
    // Unicorn leaves no usable PC behind a fault or a stop from a block hook.
    uc_reg_write(engine_->uc, UC_MIPS_REG_PC, &o.pc);
    o.instructions = instructions_;
    last_stop_ = o.reason == Outcome::Reason::stop_address ? std::optional(o.pc) : std::nullopt;
    pass_stop_once_.reset();
    outcome_.reset();
    return o;
}

std::uint32_t Board::pc() const
{
    std::uint32_t value = 0;
    uc_reg_read(engine_->uc, UC_MIPS_REG_PC, &value);
    return value;
}

std::uint32_t Board::gpr(unsigned number) const
{
    // A number past 31 would select some unrelated Unicorn register instead of failing.
    if (number >= 32)
        throw Error("no general register " + std::to_string(number));
    std::uint32_t value = 0;
    uc_reg_read(engine_->uc, gpr_id(number), &value);
    return value;
}

Registers Board::gprs() const
{
    Registers regs{};
    for (unsigned r = 0; r < regs.size(); ++r)
        regs[r] = gpr(r);
    return regs;
}

void Board::set_gpr(unsigned number, std::uint32_t value)
{
    if (number >= 32)
        throw Error("no general register " + std::to_string(number));
    uc_reg_write(engine_->uc, gpr_id(number), &value);
}

std::uint32_t Board::hi() const
{
    std::uint32_t value = 0;
    uc_reg_read(engine_->uc, UC_MIPS_REG_HI, &value);
    return value;
}

std::uint32_t Board::lo() const
{
    std::uint32_t value = 0;
    uc_reg_read(engine_->uc, UC_MIPS_REG_LO, &value);
    return value;
}

// Reads Status through Unicorn and the rest through the read probe, whose order of registers the
// assignments below must match. Not const, since it runs code, but the probe does not add to the
// instruction count.
Cp0 Board::cp0()
{
    Registers values{};
    probe(read_cp0_at, read_cp0_code.size(), values);
    Cp0 c;
    uc_reg_read(engine_->uc, UC_MIPS_REG_CP0_STATUS, &c.status);
    c.watch_lo = values[1];
    c.watch_hi = values[2];
    c.cause = values[3];
    c.count = values[4];
    c.compare = values[5];
    c.epc = values[6];
    c.bad_vaddr = values[7];
    return c;
}

// Returns a view of the live RAM, not a copy: later loads and runs show through it, and it must
// not outlive the board.
std::span<const std::uint8_t> Board::ram(std::uint32_t address, std::uint32_t length) const
{
    if (!ram_contains(address, length))
        throw Error(std::to_string(length) + " bytes at " + hex(address) + " are not inside RAM (" + hex(ram_base) +
                    " to " + hex(ram_base + static_cast<std::uint32_t>(ram_.size())) + ")");
    return std::span<const std::uint8_t>(ram_).subspan(address - ram_base, length);
}

// Copies the bytes, so the address need not be aligned.
std::uint32_t Board::read_word(std::uint32_t address) const
{
    const auto bytes = ram(address, 4);
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data(), 4);
    return word;
}

// Rethrows a failed write as Error with the same text, so callers deal with one type for a bad
// range and for a bad file.
void Board::dump(std::uint32_t address, std::uint32_t length, const std::filesystem::path& file) const
{
    try {
        write_file(file, ram(address, length));
    } catch (const std::runtime_error& e) {
        throw Error(e.what());
    }
}

// Finds the matching words in code and hooks each at all the places the code may run from: offset
// 0x40 with places 0x80001000 and 0x82000000 gives sites 0x80001040 and 0x82000040. A tail shorter
// than a word is ignored.
void Board::hook_sites(std::span<const std::uint8_t> code, std::span<const std::uint32_t> places,
                       bool (*match)(std::uint32_t), void* callback)
{
    for (std::size_t at = 0; at + 4 <= code.size(); at += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, &code[at], 4);
        if (!match(word))
            continue;
        for (const std::uint32_t place : places) {
            const std::uint32_t address = place + static_cast<std::uint32_t>(at);
            // A second hook on the same address would record one event twice; the word noted first
            // stays.
            if (code_sites_.contains(address))
                continue;
            code_sites_[address] = {word};
            uc_hook h;
            check(uc_hook_add(engine_->uc, &h, UC_HOOK_CODE, callback, this, address, address), "instruction hook");
        }
    }
    flush_translations();
}

// Returns the word noted for a site only while RAM still holds it. Code may not have been copied
// there yet or may have been overwritten, and the hook would then fire for a different
// instruction. Probes and runs already ending give nothing.
std::optional<std::uint32_t> Board::live_site(std::uint32_t pc) const
{
    if (probing_ || outcome_)
        return std::nullopt;
    const auto site = code_sites_.find(pc);
    if (site == code_sites_.end() || !ram_contains(pc, 4) || read_word(pc) != site->second.word)
        return std::nullopt;
    return site->second.word;
}

void Board::hook_cache_ops(std::span<const std::uint8_t> code, std::span<const std::uint32_t> places)
{
    hook_sites(code, places, is_cache_or_sync, reinterpret_cast<void*>(&Hooks::cache_site));
}

void Board::hook_cp0_writes(std::span<const std::uint8_t> code, std::span<const std::uint32_t> places)
{
    hook_sites(code, places, is_mtc0, reinterpret_cast<void*>(&Hooks::cp0_site));
}

std::size_t Board::cache_op_count(std::uint8_t op) const { return op < cache_op_counts_.size() ? cache_op_counts_[op] : 0; }

std::size_t Board::sync_count() const { return sync_count_; }

// Calls callback for writes that may touch [begin, end) and returns the handle for unhook(); end
// must be above 0. For begin 0x80001000 the hook starts at 0x80000FF9, so it also fires for short
// writes that end below the range, which the callback has to sort out.
std::size_t Board::hook_writes(std::uint32_t begin, std::uint32_t end, void* callback, void* data)
{
    // A write that starts up to 7 bytes below the range can still reach into it.
    const std::uint64_t from = begin >= 7 ? begin - 7 : 0;
    uc_hook h;
    check(uc_hook_add(engine_->uc, &h, UC_HOOK_MEM_WRITE, callback, data, from, std::uint64_t{end} - 1),
          "write hook");
    flush_translations();
    return h;
}

void Board::unhook(std::size_t hook) { uc_hook_del(engine_->uc, hook); }

} // namespace selvark::sim
