// The entry routine on the simulated board, on both of its paths: stopped
// where it jumps to the boot sequence, the processor, the copy, the caches
// and the zeroed area must be as the boot sequence expects them.
#include "board.hpp"
#include "images.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace selvark::sim;
using selvark::test::build_image;

namespace {

constexpr std::uint32_t status_cu0 = 0x10000000;
constexpr std::uint32_t status_low_bits = 0x1F;  // KSU, ERL, EXL, IE

class EntryRoutine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = selvark::test::scratch_dir("entry");
        built = build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL});
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    void SetUp() override { ASSERT_TRUE(built); }

    static inline fs::path dir;
    static inline bool built = false;
};

struct Pattern {
    const char* name;
    Registers gpr;
};

std::vector<Pattern> patterns()
{
    return {
        {"all zero", register_pattern([](unsigned) { return 0u; })},
        {"all ones", register_pattern([](unsigned) { return 0xFFFFFFFFu; })},
        {"mixed", register_pattern([](unsigned r) { return 0x9E3779B9u * (r + 1); })},
    };
}

// What must hold at run_loader on either path.
void expect_state_at_run_loader(Board& board, const Registers& given, std::uint32_t status_given)
{
    EXPECT_EQ(board.pc(), board.symbol("run_loader"));
    for (unsigned r : {reg::a0, reg::a1, reg::a2, reg::a3, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, reg::fp,
                       reg::gp, reg::k0, reg::k1})
        EXPECT_EQ(board.gpr(r), given[r]) << "register " << r;
    EXPECT_EQ(board.gpr(reg::sp), board.symbol("stack_top") - 16);

    const Cp0 cp0 = board.cp0();
    EXPECT_EQ(cp0.status, (status_given | status_cu0) & ~status_low_bits);
    EXPECT_EQ(cp0.watch_lo, 0u);
    EXPECT_EQ(cp0.watch_hi, 0u);
    EXPECT_EQ(cp0.cause, 0u);
    // The board keeps no Count or Compare, so the writes themselves are
    // checked: every CP0 write, in the order the processor needs them.
    const std::uint32_t status = (status_given | status_cu0) & ~status_low_bits;
    std::vector<std::array<std::uint32_t, 3>> writes;
    for (const Cp0Write& w : board.cp0_writes())
        writes.push_back({w.reg, w.select, w.value});
    const std::vector<std::array<std::uint32_t, 3>> expected = {
        {18, 0, 0}, {19, 0, 0}, {13, 0, 0}, {12, 0, status}, {9, 0, 0}, {11, 0, 0}};
    EXPECT_EQ(writes, expected);

    const auto zeroed = board.ram(board.symbol("bss_base"), board.symbol("bss_limit") - board.symbol("bss_base"));
    EXPECT_EQ(zeroed.size(), 32u);
    EXPECT_TRUE(std::all_of(zeroed.begin(), zeroed.end(), [](auto b) { return b == 0; }));
}

TEST_F(EntryRoutine, CopyPathMovesImageAndReserveAndWritesThemBack)
{
    for (const auto& p : patterns()) {
        SCOPED_TRACE(p.name);
        Board board;
        Entry entry;
        entry.gpr = p.gpr;
        boot_image(board, {dir / "loader.elf", {}, false, entry});
        const std::uint32_t link_base = board.symbol("link_base");
        const std::uint32_t copy_limit = board.symbol("copy_limit");
        const std::uint32_t copy_size = copy_limit - link_base;
        // The image and whatever follows it at its load place (the reserve).
        const auto source = board.ram(0x80001000, copy_size);
        const std::vector<std::uint8_t> expected(source.begin(), source.end());
        // Nothing but the copy's destination and the zeroed area is written.
        const auto below = board.watch_writes(0x80000000, link_base);
        const auto above = board.watch_writes(board.symbol("bss_limit"), 0x80000000 + board.ram_size());
        const auto bss = board.ram(board.symbol("bss_base"), 32);
        ASSERT_FALSE(std::all_of(bss.begin(), bss.end(), [](auto b) { return b == 0; }));

        board.stop_at(board.symbol("run_loader"));
        const Outcome out = board.run();
        ASSERT_EQ(out.reason, Outcome::Reason::stop_address) << describe(out);
        expect_state_at_run_loader(board, p.gpr, entry.status);

        const auto copy = board.ram(link_base, copy_size);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), expected.begin()));
        EXPECT_TRUE(board.watched_writes(below).empty());
        EXPECT_TRUE(board.watched_writes(above).empty());

        // D write-back then I invalidate per line, ascending, one sync last.
        const auto& events = board.cache_events();
        ASSERT_EQ(events.size(), copy_size / 32 * 2 + 1);
        EXPECT_EQ(board.cache_op_count(0x15), copy_size / 32);
        EXPECT_EQ(board.cache_op_count(0x10), copy_size / 32);
        for (std::uint32_t line = 0; line < copy_size / 32; ++line) {
            const CacheEvent& d = events[2 * line];
            const CacheEvent& i = events[2 * line + 1];
            ASSERT_EQ(d.kind, CacheEvent::Kind::cache);
            ASSERT_EQ(d.op, 0x15);
            ASSERT_EQ(d.address, link_base + 32 * line);
            ASSERT_EQ(i.op, 0x10);
            ASSERT_EQ(i.address, link_base + 32 * line);
        }
        EXPECT_EQ(events.back().kind, CacheEvent::Kind::sync);
    }
}

TEST_F(EntryRoutine, InPlacePathCopiesNothingAndTouchesNoCache)
{
    for (const auto& p : patterns()) {
        SCOPED_TRACE(p.name);
        Board board;
        Entry entry;
        entry.gpr = p.gpr;
        boot_image(board, {dir / "loader.bin", dir / "loader-link.elf", true, entry});
        const std::uint32_t link_base = board.symbol("link_base");
        const std::uint32_t bss_base = board.symbol("bss_base");
        const auto image = board.ram(link_base, bss_base - link_base);
        const std::vector<std::uint8_t> before(image.begin(), image.end());
        const auto copy_area = board.watch_writes(0x80000000, bss_base);

        board.stop_at(board.symbol("run_loader"));
        const Outcome out = board.run();
        ASSERT_EQ(out.reason, Outcome::Reason::stop_address) << describe(out);
        expect_state_at_run_loader(board, p.gpr, entry.status);
        EXPECT_TRUE(board.cache_events().empty());
        EXPECT_TRUE(board.watched_writes(copy_area).empty());
        const auto after = board.ram(link_base, bss_base - link_base);
        EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));
    }
}

TEST_F(EntryRoutine, StatusAlreadyCleanIsWrittenBackUnchanged)
{
    Board board;
    Entry entry;
    entry.status = status_cu0 | 0x0040FF00;  // BEV and every mask bit, bits 4..0 clear
    boot_image(board, {dir / "loader.elf", {}, false, entry});
    board.stop_at(board.symbol("run_loader"));
    ASSERT_EQ(board.run().reason, Outcome::Reason::stop_address);
    EXPECT_EQ(board.cp0().status, entry.status);
}

// The demo kernel on its own, entered straight by the firmware: it shows
// the registers it was entered with and spins.
TEST(DemoKernel, ShowsItsEntryRegistersAndSpins)
{
    Board board;
    board.load(0x80001000, selvark::test::read_bytes(SELVARK_DEMO_KERNEL));
    Entry entry;
    entry.gpr = register_pattern([](unsigned r) { return 0x10203000u + r; });
    entry.gpr[reg::t9] = 0x80001000;
    entry.gpr[reg::sp] = 0x8000FFF0;
    board.enter(0x80001000, entry);
    const Outcome out = board.run(1'000'000);
    EXPECT_TRUE(out.reason == Outcome::Reason::spin || out.on_branch_to_self) << describe(out);
    EXPECT_EQ(board.console_text(),
              "Demo kernel entered: a0=10203004 a1=10203005 a2=10203006 a3=10203007 t9=80001000 sp=8000fff0\n\r");
    EXPECT_TRUE(board.uart_violations().empty());
}

}  // namespace
