// The board's RAM, entry state, run control and fault reports.
#include "fixture.hpp"

#include "file_io.hpp"
#include "images.hpp"
#include "resident_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace selvark::sim {
namespace {

using test::enter_fixture;

// Only `precise` is set and the other options keep their defaults. A default Board counts per
// block, since profile() works on it and is refused on a precise one.
BoardOptions mode(bool precise)
{
    BoardOptions options;
    options.precise = precise;
    return options;
}

// The text becomes the last part of each parameterised test's name, so it must be unique per value
// and hold only letters, digits and underscores.
std::string mode_name(const testing::TestParamInfo<bool>& info) { return info.param ? "precise" : "per_block"; }

// Copies the bytes in host order, which works at any alignment. The span must hold at least four
// bytes, because nothing here checks its length.
std::uint32_t read_word_of(std::span<const std::uint8_t> bytes)
{
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data(), 4);
    return word;
}

TEST(BoardRam, PowerOnFillIsNonZeroEverywhereAndDependsOnTheAddress)
{
    Board board;
    // The 64 MiB minimum also keeps the probe address 0x82000000, 32 MiB above the base, inside
    // RAM for the checks below.
    ASSERT_GE(board.ram_size(), 64u << 20);
    const auto all = board.ram(ram_base, board.ram_size());
    // With no zero byte anywhere, a program that relies on memory it never cleared reads garbage
    // here instead of passing by luck.
    EXPECT_EQ(std::count(all.begin(), all.end(), std::uint8_t{0}), 0);
    for (const std::uint32_t address : {ram_base, ram_base + 4, 0x82000000u, ram_base + board.ram_size() - 4})
        EXPECT_EQ(board.read_word(address), power_on_word(address)) << std::hex << address;
    // Neighbouring words differ, so a read from the wrong address shows up as a wrong value.
    EXPECT_NE(power_on_word(ram_base), power_on_word(ram_base + 4));
}

TEST(BoardRam, RangesOutsideRamAreRefused)
{
    Board board;
    // `end` is the first address past RAM. Four bytes at end - 4 just fit, while eight there, or
    // eight starting at ram_base - 4, cross an edge and are refused although part of the range is
    // valid.
    const std::uint32_t end = ram_base + board.ram_size();
    EXPECT_NO_THROW(board.ram(end - 4, 4));
    EXPECT_THROW(board.ram(end - 4, 8), Error);
    EXPECT_THROW(board.ram(ram_base - 4, 8), Error);
    EXPECT_THROW(board.read_word(end), Error);
    const std::vector<std::uint8_t> bytes(8, 1);
    // load() keeps the same bounds as ram(): eight bytes at end - 4 would run four bytes past the
    // end.
    EXPECT_THROW(board.load(end - 4, bytes), Error);
}

TEST(BoardRam, DumpWritesTheRangeToAFile)
{
    Board board;
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7};
    // The odd start address puts the seven bytes at offsets 1 to 7 of the nine dumped below, with
    // one untouched byte on each side.
    board.load(0x80400001, bytes);
    const auto dir = selvark::test::test_scratch_dir("board-");
    const auto file = dir / "dump.bin";
    board.dump(0x80400000, 9, file);
    const auto dumped = read_file(file);
    ASSERT_EQ(dumped.size(), 9u);
    EXPECT_EQ(std::vector(dumped.begin() + 1, dumped.begin() + 8), bytes);
    // The byte before the loaded data still holds the power-on fill. It is the low byte of the
    // word at 0x80400000, because RAM is little-endian.
    EXPECT_EQ(dumped[0], static_cast<std::uint8_t>(power_on_word(0x80400000)));
    // Sixteen of the 32 bytes lie below RAM and sixteen inside it; a partly valid range is refused
    // as a whole.
    EXPECT_THROW(board.dump(0x7FFFFFF0, 32, file), Error);
    std::filesystem::remove_all(dir);
}

TEST(BoardEntry, RegistersAndCp0AreAsTheFirmwareLeftThem)
{
    // All zeros and all ones show a bit that is stuck or lost. The third pattern gives each
    // register its own value, for example 0x91111110 for register 1 and 0xa2222223 for register 2,
    // so swapped registers show too.
    const std::vector<Registers> patterns{
        register_pattern([](unsigned) { return 0u; }),
        register_pattern([](unsigned) { return 0xFFFFFFFFu; }),
        register_pattern([](unsigned r) { return r * 0x11111111u ^ 0x80000001u; }),
    };
    for (const Registers& gpr : patterns) {
        Board board;
        Entry entry;
        entry.gpr = gpr;
        enter_fixture(board, "regs", "entered", entry);
        // The stop sits on the entry point itself. A first run that begins on an armed stop ends
        // there with a count of 0, so the registers are seen before the program has changed any of
        // them.
        board.stop_at(board.symbol("entered"));
        const Outcome o = board.run();
        ASSERT_EQ(o.reason, Outcome::Reason::stop_address) << describe(o);
        EXPECT_EQ(o.instructions, 0u);
        // Register 0 reads as zero whatever the entry asks for, which is why the comparison below
        // starts at register 1.
        EXPECT_EQ(board.gpr(reg::zero), 0u);
        for (unsigned r = 1; r < 32; ++r)
            EXPECT_EQ(board.gpr(r), gpr[r]) << "register " << r;
        const Cp0 cp0 = board.cp0();
        EXPECT_EQ(cp0.status, firmware_status);
        EXPECT_EQ(cp0.watch_lo, entry.watch_lo);
        EXPECT_EQ(cp0.watch_hi, entry.watch_hi);
        EXPECT_EQ(cp0.cause, entry.cause);
    }
}

TEST(BoardEntry, FirmwareStatusHasTheBitsStartupMustClearAndKeep)
{
    constexpr std::uint32_t ie = 1, exl = 2, erl = 4, ksu = 0x18, bev = 1u << 22, cu0 = 1u << 28;
    // All five bits have to be set at once, so the masked value is 0x1f. The interrupt mask in
    // bits 8 to 15 is checked more loosely below: one set bit is enough.
    EXPECT_EQ(firmware_status & (ie | exl | erl | ksu), ie | exl | erl | ksu);
    EXPECT_NE(firmware_status & bev, 0u);
    EXPECT_NE(firmware_status & 0xFF00, 0u);
    EXPECT_EQ(firmware_status & cu0, 0u);
}

TEST(BoardEntry, ReadingCp0DisturbsNeitherStateNorCountsNorLogs)
{
    Board board;
    const Entry entry;
    enter_fixture(board, "regs", "entered", entry);
    board.stop_at(board.symbol("cp0_written"));
    ASSERT_EQ(board.run().reason, Outcome::Reason::stop_address);
    // The watch covers all of RAM and is added only after the first run, so the fixture's own
    // earlier stores cannot appear in its log.
    const std::size_t watch = board.watch_writes(ram_base, ram_base + board.ram_size());
    // The registers, pc and count are saved before cp0() is called and compared after it; the log
    // checks cover RAM writes and UART accesses in the same interval.
    const Registers before = board.gprs();
    const std::uint32_t pc = board.pc();
    const std::uint64_t count = board.instructions();

    const Cp0 cp0 = board.cp0();
    EXPECT_EQ(cp0.watch_lo, 0u);
    EXPECT_EQ(cp0.watch_hi, 0u);
    EXPECT_EQ(cp0.cause, 0u);
    EXPECT_EQ(board.gprs(), before);
    EXPECT_EQ(board.pc(), pc);
    EXPECT_EQ(board.instructions(), count);
    EXPECT_TRUE(board.watched_writes(watch).empty());
    EXPECT_TRUE(board.uart_accesses().empty());

    // The stop at cp0_written is still armed, yet this run goes past it: a run that resumes from
    // the stop it has just reported executes that instruction instead of stopping again with no
    // progress.
    const Outcome o = board.run();
    EXPECT_EQ(o.reason, Outcome::Reason::spin);
    EXPECT_EQ(o.pc, board.symbol("done"));
    EXPECT_EQ(o.instructions, count + 3) << "addiu, then the branch to done and its delay slot";
    EXPECT_EQ(board.gpr(reg::v0), entry.gpr[reg::v0] + 1);
}

// The parameter is the `precise` option, so each test of this suite runs once with exact stepping
// and once with counting per block.
class BoardRun : public testing::TestWithParam<bool> {};

TEST_P(BoardRun, StopsBeforeTheStopAddressWithAnExactCount)
{
    Board board(mode(GetParam()));
    const Entry entry;
    enter_fixture(board, "loops", "count_down", entry);
    board.stop_at(board.symbol("after_loop"));
    Outcome o = board.run();
    ASSERT_EQ(o.reason, Outcome::Reason::stop_address) << describe(o);
    EXPECT_EQ(o.pc, board.symbol("after_loop"));
    EXPECT_EQ(board.pc(), o.pc);
    // One li and ten rounds of three instructions (addiu, bnez, delay slot) give 1 + 10 * 3 = 31.
    // Both modes must reach the same figure.
    EXPECT_EQ(o.instructions, 31u);
    // The instruction at after_loop adds 1 to s0, so an unchanged s0 shows that the run ended
    // before it and not after it.
    EXPECT_EQ(board.gpr(reg::s0), entry.gpr[reg::s0]) << "the stop instruction must not have run";

    o = board.run();
    EXPECT_EQ(o.reason, Outcome::Reason::spin) << describe(o);
    EXPECT_EQ(o.pc, board.symbol("spin_b"));
    // The first pass through the branch counts; the spin is its second.
    EXPECT_EQ(o.instructions, 31u + 3u);
    EXPECT_EQ(board.gpr(reg::s0), entry.gpr[reg::s0] + 1);
}

// The copy path's shape: code that already ran at an address is stopped
// there when the stop is armed only later, low in RAM and high up.
TEST_P(BoardRun, StopsArmedAfterAFirstStopCatchCodeThatRanBefore)
{
    for (const char* fixture : {"loops", "loops_high"}) {
        SCOPED_TRACE(fixture);
        Board board(mode(GetParam()));
        const Entry entry;
        enter_fixture(board, fixture, "ping", entry);
        const std::uint32_t ping = board.symbol("ping"), pong = board.symbol("pong");
        const std::uint32_t s1 = entry.gpr[reg::s1];
        // The two routines hand over to each other, and s1 grows by one per round trip. The four
        // runs below go from ping to pong, back to ping, to pong and to ping again.
        board.stop_at(pong);
        EXPECT_EQ(board.run().pc, pong);
        board.stop_at(ping);
        Outcome o = board.run();
        EXPECT_EQ(o.reason, Outcome::Reason::stop_address);
        EXPECT_EQ(o.pc, ping);
        EXPECT_EQ(board.gpr(reg::s1), s1 + 1);
        EXPECT_EQ(board.run().pc, pong);
        // The board stands on pong when that stop is removed. The one on ping stays armed and ends
        // the next run, so clearing one stop leaves the other alone.
        board.clear_stop(pong);
        EXPECT_EQ(board.run().pc, ping);
        EXPECT_EQ(board.gpr(reg::s1), s1 + 2);
        // ping is 4 instructions, pong 5.
        EXPECT_EQ(board.instructions(), 4u + 5u + 4u + 5u);
    }
}

TEST_P(BoardRun, DetectsEveryFormOfBranchToItself)
{
    // Each label gets a fresh board and is itself the entry point, so the spin has to be
    // recognised with no code run before it.
    for (const char* label : {"spin_b", "spin_beq", "spin_j", "spin_bal"}) {
        Board board(mode(GetParam()));
        enter_fixture(board, "loops", label);
        // The budget bounds the test: a form of branch that is not recognised ends with reason
        // `budget` and fails the check instead of looping on.
        const Outcome o = board.run(1'000'000);
        EXPECT_EQ(o.reason, Outcome::Reason::spin) << label << ": " << describe(o);
        EXPECT_EQ(o.pc, board.symbol(label)) << label;
    }
}

TEST_P(BoardRun, BudgetEndsAHangThatIsNoSpin)
{
    Board board(mode(GetParam()));
    enter_fixture(board, "loops", "hang");
    const std::uint32_t hang = board.symbol("hang");
    const Outcome o = board.run(1000);
    ASSERT_EQ(o.reason, Outcome::Reason::budget) << describe(o);
    EXPECT_FALSE(o.on_branch_to_self);
    // The loop is three instructions long, so the pc may be at any of hang, hang + 4 and hang + 8
    // when the budget runs out.
    EXPECT_GE(o.pc, hang);
    EXPECT_LT(o.pc, hang + 12);
    if (GetParam()) {
        EXPECT_EQ(o.instructions, 1000u);
    } else {
        // Per block, the run ends before a block that would exceed the budget, so it may fall
        // short by up to two instructions. With whole passes of three, 333 * 3 = 999 of the 1000
        // are used.
        EXPECT_TRUE(o.instructions <= 1000 && o.instructions > 1000 - 3) << o.instructions;
    }
    // A budget is per run: the next run gets a fresh one.
    EXPECT_EQ(board.run(1000).reason, Outcome::Reason::budget);
    // Each run may fall short by at most two instructions, so two runs give at least 1996, which
    // is above the limit of 1994.
    EXPECT_GT(board.instructions(), 1000u + 1000u - 6u);
}

// Unicorn keeps every translation until its code buffer fills, and crashes
// there: unchecked, code that rewrites itself in a loop grows the process by
// about 120 MB per million instructions.
TEST_P(BoardRun, CodeThatKeepsRewritingItselfEndsTheRunInBoundedMemory)
{
    struct Case {
        std::string routine;
        std::uint32_t pass; // instructions per pass of its loop
    };
    // The short loop translates many small blocks and the long one fewer but much larger blocks,
    // so memory has to stay bounded in both cases.
    for (const Case& c : {Case{"rewrite_next", 4}, Case{"rewrite_long", 404}}) {
        SCOPED_TRACE(c.routine);
        Board board(mode(GetParam()));
        enter_fixture(board, "rewrite", c.routine);
        // Each routine in the fixture needs a second label, its own name followed by `_loop`, at
        // the head of the loop.
        const std::uint32_t loop = board.symbol(c.routine + "_loop");
        // The peak only ever rises, so without the reset a larger peak from an earlier test in
        // this process would hide the growth of this run. The board is already built here, so its
        // construction is not measured either.
        if (!selvark::test::reset_peak_resident())
            GTEST_SKIP() << "the system cannot start the peak resident memory over (/proc/self/clear_refs)";
        const auto before = selvark::test::peak_resident_bytes();
        const Outcome o = board.run();
        const auto after = selvark::test::peak_resident_bytes();

        ASSERT_EQ(o.reason, Outcome::Reason::translations) << describe(o);
        EXPECT_NE(describe(o).find("rewriting its own code"), std::string::npos) << describe(o);
        EXPECT_EQ(o.pc, loop) << "the loop's head, the block translated afresh on each pass";
        EXPECT_EQ(board.pc(), loop);
        // The instructions between the routine's label and the loop are subtracted first, and what
        // remains has to be whole passes. With a lead-in of two instructions and passes of four, a
        // count of 4002 fits and 4003 does not.
        EXPECT_EQ((o.instructions - (loop - board.symbol(c.routine)) / 4) % c.pass, 0u)
            << o.instructions << ": the block translated last must not have run";
        ASSERT_TRUE(before && after) << "no VmHWM in /proc/self/status";
        EXPECT_LT(*after - *before, 48u << 20) << "growth of the peak resident memory over the run";

        // The bound is the board's, not the run's: the next run ends at its
        // first translation.
        const Outcome again = board.run();
        EXPECT_EQ(again.reason, Outcome::Reason::translations) << describe(again);
        // The count of translated blocks carries over from run to run, so the second total may
        // exceed the first by two at most.
        EXPECT_LE(again.translated_blocks, o.translated_blocks + 2);
    }
}

// testing::Bool() supplies false and then true, and mode_name turns them into per_block and
// precise in the test names.
INSTANTIATE_TEST_SUITE_P(Modes, BoardRun, testing::Bool(), mode_name);

// The block at after_loop is three instructions long, so only precise mode can stop after its
// first. The pc then rests on the branch, which has not run yet, so the reason is `budget` and
// on_branch_to_self carries the hint.
TEST(BoardRunPrecise, BudgetThatEndsOnABranchToItselfSaysSo)
{
    Board board(mode(true));
    enter_fixture(board, "loops", "after_loop");
    const Outcome o = board.run(1);
    ASSERT_EQ(o.reason, Outcome::Reason::budget) << describe(o);
    EXPECT_EQ(o.pc, board.symbol("spin_b"));
    EXPECT_TRUE(o.on_branch_to_self);
}

// A block cut short by a stop counts only what ran, and the next run counts
// on from there.
TEST(BoardProfile, CountsEachInstructionExactlyAcrossStops)
{
    Board board;
    enter_fixture(board, "loops", "count_down");
    const std::uint32_t begin = board.symbol("count_down");
    // The end is exclusive: the range runs from the li up to but not including spin_beq, seven
    // instructions, and so seven counters in address order.
    board.profile(begin, board.symbol("spin_beq"));
    board.stop_at(board.symbol("after_loop"));
    ASSERT_EQ(board.run().reason, Outcome::Reason::stop_address);
    // li; ten rounds of addiu, bnez, delay slot; the block at the stop: after_loop, b, delay slot.
    EXPECT_EQ(board.profile_counts(begin), (std::vector<std::uint64_t>{1, 10, 10, 10, 0, 0, 0}));
    ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
    EXPECT_EQ(board.profile_counts(begin), (std::vector<std::uint64_t>{1, 10, 10, 10, 1, 1, 1}));
    // The counters after the second run add up to the same total, 1 + 3 * 10 + 3 = 34, so the
    // profile and the instruction count agree.
    EXPECT_EQ(board.instructions(), 34u);
}

TEST(BoardProfile, CountsOnlyItsRange)
{
    Board board;
    enter_fixture(board, "loops", "count_down");
    // Skips the li, so the eight-byte range holds just the addiu and the bnez. The delay slot at
    // loop + 8 runs ten times as well but has no counter.
    const std::uint32_t loop = board.symbol("count_down") + 4;
    board.profile(loop, loop + 8);
    board.run();
    EXPECT_EQ(board.profile_counts(loop), (std::vector<std::uint64_t>{10, 10}));
    // A profile is looked up by the address it was set up with; an address inside its range is not
    // accepted.
    EXPECT_THROW(board.profile_counts(loop + 4), Error);
    // The length must be a multiple of four. The precise board below refuses even a well-formed
    // range.
    EXPECT_THROW(board.profile(loop, loop + 6), Error);
    Board precise(mode(true));
    EXPECT_THROW(precise.profile(loop, loop + 8), Error);
}

// One expected report. Which fields are compared depends on `reason`: unmapped cases check
// `access` and `address`, exception cases check `exception` and ignore `access`.
struct FaultCase {
    const char* entry;
    Outcome::Reason reason;
    const char* faulting; // label of the faulting instruction, or nullptr: a fetch
    // For an exception, 0 means that the address is not compared; the break and reserved cases use
    // this.
    std::uint32_t address;
    Access access;
    std::uint32_t exception;
};

const FaultCase fault_cases[] = {
    {"unmapped_load", Outcome::Reason::unmapped, "fault_load", 0x90000008, Access::read, 0},
    {"unmapped_store", Outcome::Reason::unmapped, "fault_store", 0x88000000, Access::write, 0},
    {"unmapped_fetch", Outcome::Reason::unmapped, nullptr, 0x90001000, Access::fetch, 0},
    {"misaligned_load", Outcome::Reason::exception, "fault_misaligned", 0x80100002, Access::read, 12},
    {"break_here", Outcome::Reason::exception, "fault_break", 0, Access::read, 18},
    {"reserved", Outcome::Reason::exception, "fault_reserved", 0, Access::read, 20},
};

class BoardFault : public testing::TestWithParam<bool> {};

TEST_P(BoardFault, ReportsWhatFaultedWhereAndOnWhichAddress)
{
    const bool precise = GetParam();
    // A fault ends the run, so each case starts on a board of its own.
    for (const FaultCase& c : fault_cases) {
        Board board(mode(precise));
        enter_fixture(board, "faults", c.entry);
        const Outcome o = board.run(1'000'000);
        SCOPED_TRACE(std::string(c.entry) + ": " + describe(o));
        ASSERT_EQ(o.reason, c.reason);
        if (c.reason == Outcome::Reason::unmapped) {
            EXPECT_EQ(o.access, c.access);
            EXPECT_EQ(o.address, c.address);
        } else {
            EXPECT_EQ(o.exception, c.exception);
            if (c.address != 0) {
                EXPECT_EQ(o.address, c.address);
            }
        }
        // On a failed fetch the pc is the bad target itself, known exactly in both modes, because
        // the jump to it has already completed.
        if (c.faulting == nullptr) {
            EXPECT_TRUE(o.pc_exact);
            EXPECT_EQ(o.pc, c.address);
        } else if (precise) {
            EXPECT_TRUE(o.pc_exact);
            EXPECT_EQ(o.pc, board.symbol(c.faulting));
            // The code from the entry to the fault is a straight line, and the faulting
            // instruction itself is not counted. A label eight bytes after the entry therefore
            // gives 2.
            EXPECT_EQ(o.instructions, (board.symbol(c.faulting) - board.symbol(c.entry)) / 4);
        } else {
            // When counting per block the board knows only where the current block began and says
            // so through pc_exact. Each routine must fault within its first block for this to
            // equal the entry.
            EXPECT_FALSE(o.pc_exact);
            EXPECT_EQ(o.pc, board.symbol(c.entry)) << "the faulting block starts at the entry";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BoardFault, testing::Bool(), mode_name);

// TEST does not use the BoardFault class and takes no parameter. This test is listed under
// BoardFault, the parameterised one under Modes/BoardFault, which matters when filtering by name.
TEST(BoardFault, DescriptionNamesAccessAddressAndPc)
{
    Board board(mode(true));
    enter_fixture(board, "faults", "unmapped_load");
    const Outcome o = board.run();
    char expected[80];
    std::snprintf(expected, sizeof expected, "unmapped read at 0x90000008 (pc 0x%08x)", board.symbol("fault_load"));
    EXPECT_EQ(describe(o), expected);
}

// The segments fixture with one 32-bit field of its second (data) program
// header patched: loaded as the firmware would, or refused.
TEST(BoardElf, LoadsOnlyLoadSegmentsAndOnlyInsideRam)
{
    const elf::File fixture = test::fixture_elf("segments");
    const elf::ProgramHeader& data = fixture.segments().at(1);
    // The cases below depend on this layout: the second segment starts at 0x80100000 and has fewer
    // bytes in the file than in memory.
    ASSERT_EQ(data.vaddr, 0x80100000u);
    ASSERT_LT(data.filesz, data.memsz);
    // The second program header is taken to follow the ELF header and the first one directly.
    // Within it the type is at offset 0 and the virtual address at offset 8.
    constexpr std::size_t data_header = elf::header_size + elf::program_header_size;
    constexpr std::size_t type_field = data_header + 0, vaddr_field = data_header + 8;
    constexpr std::uint32_t pt_note = 4, pt_mips_abiflags = 0x70000003;
    const std::uint32_t ram_end = ram_base + default_ram_size;
    struct Case {
        const char* name;
        std::size_t field;
        std::uint32_t value;
        const char* refusal; // nullptr: loaded
    };
    // The segment has 16 bytes in the file and 48 in memory. Placed at 0x83fffff0 its file bytes
    // fit but its zeroed tail would end at 0x84000020, so it is refused; at 0x83ffffd0 it ends
    // exactly at 0x84000000 and loads.
    const Case cases[] = {
        {"a note", type_field, pt_note, nullptr},
        {"MIPS ABI flags", type_field, pt_mips_abiflags, nullptr},
        {"file bytes inside RAM, memory size past its end", vaddr_field, ram_end - data.filesz,
         "segment at 0x83fffff0 of 48 bytes lies outside RAM"},
        {"memory size up to the end of RAM", vaddr_field, ram_end - data.memsz, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes(fixture.bytes().begin(), fixture.bytes().end());
        std::memcpy(&bytes[c.field], &c.value, 4);
        Board board;
        // Parsing stays outside the try block: every patched image must still parse, and only
        // load_elf may refuse it.
        const elf::File file = elf::File::parse(bytes);
        if (c.refusal != nullptr) {
            try {
                board.load_elf(file);
                ADD_FAILURE() << "loaded";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), c.refusal);
            }
            continue;
        }
        EXPECT_EQ(board.load_elf(file), 0x80001000u);
        EXPECT_EQ(board.read_word(0x80001000), read_word_of(fixture.contents(fixture.segments().at(0))));
        // Changing the type stops the data segment from being loaded, so its old address must
        // still show the power-on fill. Changing the address moves the segment, and the words are
        // then read at the new place.
        const bool loaded = c.field != type_field;
        const std::uint32_t at = loaded ? c.value : data.vaddr;
        for (std::uint32_t offset = 0; offset < data.memsz; offset += 4) {
            std::uint32_t expected = power_on_word(at + offset); // as RAM came up
            // The first 16 bytes come from the file and the other 32 are zero. Since RAM comes up
            // non-zero, those zeros must have been written by the loader.
            if (loaded)
                expected = offset < data.filesz ? read_word_of(fixture.contents(data).subspan(offset)) : 0;
            EXPECT_EQ(board.read_word(at + offset), expected) << "at +" << offset;
        }
    }
}

TEST(BoardFault, ElfForAnotherMachineIsRefused)
{
    Board board;
    const elf::File file = test::fixture_elf("loops");
    std::vector<std::uint8_t> bytes(file.bytes().begin(), file.bytes().end());
    // Byte 18 is the low byte of the machine field in a little-endian ELF header. Parsing happens
    // inside the check below, so an Error from either step satisfies it.
    bytes[18] = 0x3E; // x86-64
    EXPECT_THROW(board.load_elf(elf::File::parse(bytes)), Error);
}

} // namespace
} // namespace selvark::sim
