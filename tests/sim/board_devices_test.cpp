// What the board records: the UART, cache operations and syncs, watched writes.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace selvark::sim {
namespace {

using test::enter_fixture;
using Kind = UartAccess::Kind;

// The same three bytes are checked by separate routes: the board's console text, the callback's
// copy, and the values in the access log. A byte lost or doubled on one route fails even when the
// others agree.
TEST(BoardUart, SendsBytesThroughLegalAccessesOnly)
{
    Board board;
    std::string streamed;
    // The callback has to be in place before the run, because it is called as bytes go out and
    // collects them one by one.
    board.on_console([&](std::uint8_t byte) { streamed += static_cast<char>(byte); });
    enter_fixture(board, "uart", "send_text");
    const Outcome o = board.run();
    ASSERT_EQ(o.reason, Outcome::Reason::spin) << describe(o);
    EXPECT_EQ(board.console_text(), "Hi\n");
    EXPECT_EQ(streamed, "Hi\n");
    EXPECT_TRUE(board.uart_violations().empty());
    std::string stored;
    // Loads and stores are told apart here because each has one permitted register: stores go to
    // uart_thr, loads come from uart_lsr. With default options no poll may answer anything but
    // idle, so a single draining status fails the test.
    for (const UartAccess& a : board.uart_accesses()) {
        EXPECT_EQ(a.size, 4u);
        if (a.kind == Kind::store) {
            EXPECT_EQ(a.address, uart_thr);
            stored += static_cast<char>(a.value);
        } else {
            EXPECT_EQ(a.address, uart_lsr);
            EXPECT_EQ(a.value, lsr_idle);
        }
    }
    EXPECT_EQ(stored, "Hi\n");
}

TEST(BoardUart, BusyModeShowsOnlyHoldingEmptyForNPollsAfterEachByte)
{
    // Zero covers a UART that is never seen draining; 1 and 5 show that the number of draining
    // polls follows the option. With busy = 5 the program polls 7 times per byte, so s0 ends at 21
    // for the three bytes.
    for (const unsigned busy : {0u, 1u, 5u}) {
        BoardOptions options;
        options.uart_busy_polls = busy;
        Board board(options);
        enter_fixture(board, "uart", "send_text");
        ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
        EXPECT_EQ(board.console_text(), "Hi\n");
        // Per byte: one poll before it, `busy` draining polls and one idle poll after.
        EXPECT_EQ(board.gpr(reg::s0), 3 * (busy + 2)) << "busy " << busy;
        const auto& log = board.uart_accesses();
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].kind != Kind::store)
                continue;
            // Stops the test before the lookups below run past the log. For busy = 5 the furthest
            // index read is i + 6, so the store needs at least six entries after it, the last
            // byte's store included.
            ASSERT_GT(log.size(), i + busy + 1);
            for (std::size_t k = 1; k <= busy; ++k)
                EXPECT_EQ(log[i + k].value, lsr_draining) << "busy " << busy << ", poll " << k;
            // Exactly `busy` polls drain: the next one must already be idle, so a board that
            // drains for one poll too many fails here.
            EXPECT_EQ(log[i + busy + 1].value, lsr_idle) << "busy " << busy;
        }
    }
}

// An access is refused for its register, its direction or its size. Refused loads answer 0, and
// refused stores send nothing even though they carry 0x41, the same byte as the legal store.
TEST(BoardUart, ReportsOtherRegistersAndOtherSizes)
{
    Board board;
    enter_fixture(board, "uart", "bad_accesses");
    ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
    const std::vector<UartAccess> expected{
        {Kind::store, uart_thr, 1, 0x41},
        {Kind::load, uart_base + 4, 4, 0},
        {Kind::load, uart_thr, 4, 0},
        {Kind::store, uart_lsr, 4, 0x41},
        {Kind::load, uart_lsr, 2, 0},
    };
    EXPECT_EQ(board.uart_violations(), expected);
    EXPECT_EQ(board.console_text(), "A") << "only the legal store sends";
    // The general log holds legal and refused accesses alike: the five violations plus the one
    // legal store make six entries.
    EXPECT_EQ(board.uart_accesses().size(), expected.size() + 1);
}

// An image may poll, print and misuse the UART for its whole budget: the
// board keeps the first entries of each log and counts them all.
TEST(BoardUart, LogsKeepTheirFirstEntriesAndCountEveryOne)
{
    Board board;
    const elf::File file = test::fixture_elf("uart");
    enter_fixture(board, "uart", "busy_forever");
    const std::array<std::uint32_t, 1> places{0x80001000};
    board.hook_cp0_writes(file.contents(*file.find_section(".text")), places);
    const std::uint64_t rounds_past_the_cap = 1000;
    // The budget scales with the cap, so the loop still overflows the logs if kept_log_entries
    // changes.
    board.run(6 * (kept_log_entries + rounds_past_the_cap));
    const std::uint64_t rounds = board.gpr(reg::s0);
    // Guards the checks below: unless the round count in s0 is well past the cap, a log that never
    // drops entries would pass unnoticed.
    ASSERT_GT(rounds, kept_log_entries + rounds_past_the_cap / 2);

    EXPECT_EQ(board.console_count(), rounds);
    ASSERT_EQ(board.console().size(), kept_log_entries);
    EXPECT_EQ(std::count(board.console().begin(), board.console().end(), 'A'), kept_log_entries);
    // One round makes three accesses: a poll, a word store and a one-byte load. This log therefore
    // fills after about a third of the rounds that the console log needs, while its counter goes
    // on to the end.
    EXPECT_EQ(board.uart_access_count(), 3 * rounds);
    ASSERT_EQ(board.uart_accesses().size(), kept_log_entries);
    const std::vector<UartAccess> first_round{
        {Kind::load, uart_lsr, 4, lsr_idle}, {Kind::store, uart_thr, 4, 0x41}, {Kind::load, uart_lsr, 1, 0}};
    EXPECT_EQ(std::vector(board.uart_accesses().begin(), board.uart_accesses().begin() + 3), first_round);
    // Of the three accesses in a round only the one-byte load is refused, hence one violation per
    // round.
    EXPECT_EQ(board.uart_violation_count(), rounds);
    ASSERT_EQ(board.uart_violations().size(), kept_log_entries);
    EXPECT_EQ(board.uart_violations().front(), first_round[2]);
    EXPECT_EQ(board.cp0_write_count(), rounds);
    ASSERT_EQ(board.cp0_writes().size(), kept_log_entries);
    EXPECT_EQ(board.cp0_writes().front().value, 0x41u);
}

// The section pointer is used without a check, so the file must have a .text section.
std::span<const std::uint8_t> text_of(const elf::File& file)
{
    const elf::Section* text = file.find_section(".text");
    return file.contents(*text);
}

CacheEvent cache_op(std::uint8_t op, std::uint32_t address, std::uint32_t pc)
{
    return {CacheEvent::Kind::cache, op, address, pc};
}

// What the fixture does, with its code placed at `code`.
std::vector<CacheEvent> expected_cache_events(const Board& board, std::uint32_t code)
{
    // Symbols give addresses for code at 0x80001000, so a label is rebased to where the code runs.
    // A label at 0x80001010 becomes 0x82000010 when `code` is 0x82000000.
    const auto at = [&](const char* label) { return board.symbol(label) - 0x80001000 + code; };
    std::vector<CacheEvent> events;
    // Three lines are covered, at 0x80100000, 0x80100020 and 0x80100040. The loop ends on
    // equality, so the end must stay a whole number of 32-byte steps from the start.
    for (std::uint32_t line = 0x80100000; line != 0x80100060; line += 32) {
        events.push_back(cache_op(0x15, line, at("line")));
        events.push_back(cache_op(0x10, line, at("line") + 4));
    }
    // 0x80100084 is not a multiple of 32: the log must hold the address the instruction formed,
    // not one rounded down to its cache line.
    events.push_back(cache_op(0x15, 0x80100084, at("with_offsets")));
    events.push_back(cache_op(0x10, 0x80100040, at("with_offsets") + 4));
    events.push_back({CacheEvent::Kind::sync, 0, 0, at("barrier")});
    return events;
}

// The cache fixture entered at 0x80001000, its code hooked at each place
// (and copied to the places other than its own).
void enter_cache_fixture(Board& board, std::span<const std::uint32_t> places)
{
    const elf::File file = test::fixture_elf("cache");
    enter_fixture(board, "cache", "_start");
    for (const std::uint32_t place : places) {
        // enter_fixture has already put the code at its own place, so only the further places need
        // a copy.
        if (place != 0x80001000)
            board.load(place, text_of(file));
    }
    board.hook_cache_ops(text_of(file), places);
}

TEST(BoardCache, LogsEveryOperationWithItsAddressAndEverySyncInOrder)
{
    Board board;
    const std::array<std::uint32_t, 1> places{0x80001000};
    enter_cache_fixture(board, places);
    ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
    EXPECT_EQ(board.cache_events(), expected_cache_events(board, 0x80001000));
    // Three operations come from the loop over the lines and one from the code at with_offsets.
    EXPECT_EQ(board.cache_op_count(0x15), 4u);
    EXPECT_EQ(board.cache_op_count(0x10), 4u);
    EXPECT_EQ(board.sync_count(), 1u);
}

// Counters do not depend on the log: with logging off the totals equal those of the logged run,
// while the event list stays empty.
TEST(BoardCache, CountsWithoutTheLogWhenAskedTo)
{
    Board board(BoardOptions{.log_cache_events = false});
    const std::array<std::uint32_t, 1> places{0x80001000};
    enter_cache_fixture(board, places);
    ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
    EXPECT_TRUE(board.cache_events().empty());
    EXPECT_EQ(board.cache_op_count(0x15), 4u);
    EXPECT_EQ(board.cache_op_count(0x10), 4u);
    EXPECT_EQ(board.sync_count(), 1u);
}

TEST(BoardCache, HooksTheCodeAtEachPlaceItRuns)
{
    Board board;
    const std::array<std::uint32_t, 2> places{0x80001000, 0x82000000};
    enter_cache_fixture(board, places);
    ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
    // The second run starts in the copy without a new load. Its events join those of the first
    // run, so the expected list is both runs end to end. Only the PCs differ; the data addresses
    // are the same.
    board.enter(0x82000000);
    ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
    auto expected = expected_cache_events(board, 0x80001000);
    const auto moved = expected_cache_events(board, 0x82000000);
    expected.insert(expected.end(), moved.begin(), moved.end());
    EXPECT_EQ(board.cache_events(), expected);
}

TEST(BoardCache, IgnoresOtherCodeLoadedOverAHookedPlace)
{
    Board board;
    const std::array<std::uint32_t, 1> places{0x80001000};
    enter_cache_fixture(board, places);
    const std::array<std::uint8_t, 4> nop{};
    // The four zero bytes are a MIPS nop. They must be loaded after the hooks are set, since the
    // test is about a hooked place whose instruction has changed. The loop's three 0x15 operations
    // vanish, leaving the one at with_offsets.
    board.load(board.symbol("line"), nop); // the loop's D-cache operation
    ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
    EXPECT_EQ(board.cache_op_count(0x15), 1u);
    EXPECT_EQ(board.cache_op_count(0x10), 4u);
    EXPECT_EQ(board.sync_count(), 1u);
}

class BoardWatch : public testing::TestWithParam<bool> {};

// The run is split at second_phase so that a second range can be added once code has already
// executed. The first watch must keep its earlier entries and go on recording.
TEST_P(BoardWatch, ReportsEveryWriteIntoARangeAlsoForRangesAddedLater)
{
    const bool precise = GetParam();
    BoardOptions options;
    options.precise = precise;
    Board board(options);
    enter_fixture(board, "watch", "_start");
    const std::size_t first = board.watch_writes(0x80200000, 0x80200010);
    board.stop_at(board.symbol("second_phase"));
    ASSERT_EQ(board.run().reason, Outcome::Reason::stop_address);

    struct Seen {
        std::uint32_t address;
        unsigned size;
        std::uint64_t value;
        std::uint32_t pc_offset;
        bool operator==(const Seen&) const = default;
    };
    // PCs as offsets into the fixture (see its listing).
    const auto seen = [&](std::size_t watch) {
        std::vector<Seen> out;
        for (const WatchedWrite& w : board.watched_writes(watch))
            out.push_back({w.address, w.size, w.value, precise ? w.pc - 0x80001000 : 0});
        return out;
    };
    // Without precise mode a write's PC may be only the start of its block, so both sides of the
    // comparison become 0 and one table serves both modes.
    const auto pc = [&](std::uint32_t offset) { return precise ? offset : 0; };
    // Narrow stores report just the bytes written: 0x44 for the byte and 0x3344 for the half. The
    // neighbouring word stores at 0x801FFFFC and 0x80200010 are absent, because the end of a range
    // is exclusive.
    const std::vector<Seen> phase_one{
        {0x80200000, 4, 0x11223344, pc(0x10)}, {0x8020000F, 1, 0x44, pc(0x14)}, {0x8020000C, 2, 0x3344, pc(0x18)}};
    EXPECT_EQ(seen(first), phase_one);

    const std::size_t second = board.watch_writes(0x80300000, 0x80300004);
    ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
    auto phase_two = phase_one;
    phase_two.push_back({0x80200004, 4, 0x11223344, pc(0x20)});
    EXPECT_EQ(seen(first), phase_two);
    EXPECT_EQ(seen(second), (std::vector<Seen>{{0x80300000, 4, 0x11223344, pc(0x28)}}));
    if (!precise) {
        for (const WatchedWrite& w : board.watched_writes())
            EXPECT_LE(w.pc, 0x80001000u + 0x28u) << "a block start at or before the store";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BoardWatch, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "precise" : "per_block"; });

// Every measuring aid refuses an empty range.
TEST(BoardWatch, EmptyRangeIsRefused)
{
    Board board;
    EXPECT_THROW(board.watch_writes(0x80200000, 0x80200000), Error);
    EXPECT_THROW(board.track_write_reach(0x80200000, 0x80200000), Error);
    EXPECT_THROW(board.profile(0x80200000, 0x80200000), Error);
    // A range whose end lies below its beginning is refused like an empty one.
    EXPECT_THROW(board.profile(0x80200004, 0x80200000), Error);
}

TEST(BoardWriteReach, EndsAtTheHighestByteWrittenIntoTheRange)
{
    // The watch fixture's first phase stores at -4 (word), 0 (word), 15
    // (byte), 12 (half) and 16 (word) from 0x80200000.
    struct Case {
        const char* name;
        std::uint32_t begin, end, reach;
    };
    // The reach is one past the last byte written, clipped to the range. In the first case the
    // half at 0x8020000C covers 0x8020000C and 0x8020000D, but the range ends at 0x8020000D. In
    // the second, the word at 0x801FFFFC starts below the range and fills it to its end. With no
    // write the reach stays at the beginning.
    const std::vector<Case> cases{
        {"cut at the range's end", 0x80200000, 0x8020000D, 0x8020000D},
        {"a store from below reaching in", 0x801FFFFE, 0x80200000, 0x80200000},
        {"the byte at the top", 0x80200008, 0x80200010, 0x80200010},
        {"nothing written", 0x80200020, 0x80200030, 0x80200020},
    };
    for (const bool precise : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (precise ? ", precise" : ""));
            Board board({.precise = precise});
            enter_fixture(board, "watch", "_start");
            board.track_write_reach(c.begin, c.end);
            EXPECT_EQ(board.write_reach(), c.begin);
            board.stop_at(board.symbol("second_phase"));
            ASSERT_EQ(board.run().reason, Outcome::Reason::stop_address);
            EXPECT_EQ(board.write_reach(), c.reach);
        }
    }
    // Tracking again starts over: the second phase stores only at 4 there.
    Board board;
    enter_fixture(board, "watch", "_start");
    board.track_write_reach(0x80200000, 0x80200010);
    board.stop_at(board.symbol("second_phase"));
    ASSERT_EQ(board.run().reason, Outcome::Reason::stop_address);
    // The first phase has already pushed the reach to 0x80200010. Only a fresh start lets the word
    // at 0x80200004 bring it to 0x80200008; a kept maximum would hide that store.
    board.track_write_reach(0x80200000, 0x80200010);
    ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
    EXPECT_EQ(board.write_reach(), 0x80200008u);
}

} // namespace
} // namespace selvark::sim

namespace selvark::sim {
namespace {

// Unicorn keeps no Count or Compare, so the mtc0 log is where their writes show.
TEST(BoardCp0Writes, LogsEveryMtc0WithRegisterSelectAndValue)
{
    Board board;
    const elf::File file = test::fixture_elf("regs");
    test::enter_fixture(board, "regs", "entered");
    const std::array<std::uint32_t, 1> places{0x80001000};
    board.hook_cp0_writes(file.contents(*file.find_section(".text")), places);
    ASSERT_EQ(board.run().reason, Outcome::Reason::spin);
    const std::uint32_t at = board.symbol("entered");
    // Each entry is register, select, value and PC. The PCs skip +16 and +24, where no mtc0 is
    // logged, so the list also shows that other instructions leave no entry.
    const std::vector<Cp0Write> expected{
        {18, 0, 0, at + 4}, {19, 0, 0, at + 8}, {13, 0, 0, at + 12}, {9, 0, 0x55, at + 20}, {11, 0, 0x66, at + 28}};
    EXPECT_EQ(board.cp0_writes(), expected);
    // Hooking mtc0 must not feed the cache log: the two kinds of event are recorded apart.
    EXPECT_TRUE(board.cache_events().empty());
}

} // namespace
} // namespace selvark::sim
