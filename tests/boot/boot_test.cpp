// Whole boots on the simulated board: the console text of every outcome, the
// kernel's bytes, its write-back and the registers it is entered with, and
// the memory the loader may and may not touch.
#include "board.hpp"
#include "images.hpp"
#include "pack.hpp"
#include "payload.hpp"
#include "resident_memory.hpp"
#include "streams.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <chrono>
#include <optional>

namespace fs = std::filesystem;
using namespace selvark::sim;
using selvark::Bytes;
using selvark::test::header;

namespace {

// This address is a multiple of 32, so the expected lists of cache lines can count up from it
// without first rounding it down.
constexpr std::uint32_t kernel_entry = 0x80001000;
// The span from kernel_entry up to the loader at 0x82000000: 0x82000000 - 0x80001000 = 0x1FFF000 =
// 33550336 bytes, which is 1048448 cache lines of 32 bytes.
constexpr std::uint32_t room = 33550336;

// The console shows a carriage return after each line feed, not before it: "a\n" becomes "a\n\r".
// The expected texts further down that spell out "\n\r" themselves must not go through here as
// well.
std::string with_crs(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += '\r';
    }
    return out;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A failed pack is recorded as a test failure and yields an empty stream, so a caller that builds
// its table of cases from this carries on instead of crashing.
Bytes packed(const Bytes& kernel)
{
    std::string error;
    auto s = selvark::pack_kernel(kernel, {}, &error);
    EXPECT_TRUE(s) << error;
    return s.value_or(Bytes{});
}

// The second banner line is read from the board's memory rather than repeated here, so its wording
// can change without touching the tests. The string ends at the first zero byte, which has to come
// within the 256 bytes read.
std::string banner_2(const Board& board)
{
    const auto text = board.ram(board.symbol("msg_banner_2"), 256);
    return std::string(reinterpret_cast<const char*>(text.data()));
}

std::string banner(const Board& board)
{
    return with_crs("\n\nSelvark kernel loader for MIPS based SoC\n" + banner_2(board));
}

// One boot, stopped at run_loader on the way so that what run_loader is
// entered with, and everything from there on, can be checked.
struct Boot {
    Board board;
    Entry entry;
    // Snapshot taken when run_loader is reached. expect_hand_over compares it with the registers
    // at the kernel's entry to see that run_loader gave back what it had to preserve.
    Registers at_run_loader{};
    // Index of the first cache event that belongs to run_loader; events before it come from the
    // code that runs earlier and are left out of written_back_lines.
    std::size_t events_at_run_loader = 0;
    // Handles from watch_writes, by which the recorded writes of each range are fetched again
    // later.
    std::size_t watch_low = 0, watch_high = 0, watch_link_area = 0, watch_stack = 0;
    // Outcome of the second run, the one from run_loader on. A stop_address here means the
    // kernel's entry was reached; a failed boot ends in a spin instead.
    Outcome end;
    double seconds = 0;

    // Runs the boot in two legs, and the order of the steps matters. The low watch is set before
    // the first leg, so it covers the entry code too. The other watches wait for run_loader,
    // because the entry code has by then copied the image to link_base, and those writes are
    // legitimate. The same budget is handed to both legs.
    explicit Boot(const fs::path& dir, const Entry& e = {}, std::uint64_t budget = Board::default_budget)
        : entry(e)
    {
        const auto started = std::chrono::steady_clock::now();
        boot_image(board, {dir / "loader.elf", {}, false, entry});
        const std::uint32_t ram_end = 0x80000000 + board.ram_size();
        watch_low = board.watch_writes(0x80000000, kernel_entry);
        board.stop_at(board.symbol("run_loader"));
        const Outcome at = board.run(budget);
        // A constructor cannot use ASSERT, so a boot that misses run_loader is recorded as a
        // failure and the steps below still run.
        EXPECT_EQ(at.reason, Outcome::Reason::stop_address) << describe(at);
        board.clear_stop(board.symbol("run_loader"));
        at_run_loader = board.gprs();
        events_at_run_loader = board.cache_events().size();
        watch_link_area = board.watch_writes(board.symbol("link_base"), board.symbol("copy_limit"));
        watch_stack = board.watch_writes(board.symbol("bss_limit"), board.symbol("stack_top"));
        // cells_end reads the properties byte at its linked address, where it lies only once the
        // image has been copied there, so this cannot move ahead of the first run.
        watch_high = board.watch_writes(cells_end(), ram_end);
        // Until the copy, the loader's own image occupies the memory from kernel_entry on. Set at
        // this point, the stop stands for the unpacked kernel and not for the loader's code.
        board.stop_at(kernel_entry);
        end = board.run(budget);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    // The end of the probability cells that this image's properties byte
    // asks for (the smallest set for a refused byte, which gets none).
    std::uint32_t cells_end() const
    {
        // The properties byte holds (pb * 5 + lp) * 9 + lc, so valid values end at 224. For 0x6D =
        // 109, lc is 109 % 9 = 1 and lp is 109 / 9 % 5 = 2.
        const std::uint32_t props = board.ram(board.symbol("packed_start"), 1)[0];
        const std::uint32_t lc = props < 225 ? props % 9 : 0, lp = props < 225 ? props / 9 % 5 : 0;
        // Cells take 4 bytes each: 1846 fixed ones and 768 for each literal context. With lc + lp
        // = 3 that is 1846 + 6144 = 7990 cells or 31960 bytes; a refused byte gives 2614 cells or
        // 10456 bytes.
        return board.symbol("prob_area") + 4 * (1846 + (768u << (lc + lp)));
    }

    // Cache lines written back after run_loader began, each checked to be a
    // D write-back followed by an I invalidate of the same line.
    std::vector<std::uint32_t> written_back_lines() const
    {
        std::vector<std::uint32_t> lines;
        const auto& ev = board.cache_events();
        // Events are taken in pairs. A leftover single event fails the bounds test inside the last
        // expectation, which stops before it reads past the end.
        for (std::size_t i = events_at_run_loader; i < ev.size(); i += 2) {
            EXPECT_EQ(ev[i].kind, CacheEvent::Kind::cache) << "a sync after run_loader began";
            EXPECT_EQ(ev[i].op, 0x15);
            EXPECT_TRUE(i + 1 < ev.size() && ev[i + 1].op == 0x10 && ev[i + 1].address == ev[i].address);
            lines.push_back(ev[i].address);
        }
        return lines;
    }

    // Bytes between stack_top and the lowest address written since run_loader began; pushes made
    // earlier do not count. Without a recorded write the result is 0.
    std::uint32_t deepest_stack_use() const
    {
        std::uint32_t lowest = board.symbol("stack_top");
        for (const auto& w : board.watched_writes(watch_stack))
            lowest = std::min(lowest, w.address);
        return board.symbol("stack_top") - lowest;
    }

    // Writes to the kernel area, the loader's variables and the probability cells are expected and
    // not reported. The stack is allowed as well, but less than 512 bytes deep.
    void expect_nothing_written_outside() const
    {
        EXPECT_TRUE(board.watched_writes(watch_low).empty()) << "written below the kernel load area";
        EXPECT_TRUE(board.watched_writes(watch_high).empty()) << "written above the probability cells";
        EXPECT_TRUE(board.watched_writes(watch_link_area).empty()) << "written into the loader after the copy";
        EXPECT_LT(deepest_stack_use(), 512u);
    }
};

// Addresses of count successive 32-byte lines; first has to be the start of a line. Two lines from
// 0x80001000 are 0x80001000 and 0x80001020, and a count of 0 gives an empty list.
std::vector<std::uint32_t> lines_from(std::uint32_t first, std::size_t count)
{
    std::vector<std::uint32_t> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back(first + 32 * static_cast<std::uint32_t>(i));
    return lines;
}

// The registers the kernel finds at its first instruction.
void expect_hand_over(const Boot& b)
{
    const Board& board = b.board;
    // ASSERT leaves this function only. The caller goes on with its own checks, so a boot that
    // never arrived may report several failures, of which this one names the cause.
    ASSERT_EQ(b.end.reason, Outcome::Reason::stop_address) << describe(b.end);
    EXPECT_EQ(board.pc(), kernel_entry);
    EXPECT_EQ(board.gpr(reg::t9), kernel_entry);
    // These must still hold what the board was started with: the arguments for the kernel, and
    // registers the loader has to leave alone on the whole way.
    for (unsigned r : {reg::a0, reg::a1, reg::a2, reg::a3, reg::gp, reg::k0, reg::k1})
        EXPECT_EQ(board.gpr(r), b.entry.gpr[r]) << "register " << r;
    // Registers 16 to 23 are s0 to s7, which a called function must preserve under the MIPS
    // calling convention, as it must fp and sp; ra has to be back at its entry value too.
    for (unsigned r : {16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, reg::fp, reg::ra, reg::sp})
        EXPECT_EQ(board.gpr(r), b.at_run_loader[r]) << "register " << r;
    // The 16 bytes below stack_top are the argument area that the o32 convention has a caller
    // reserve.
    EXPECT_EQ(board.gpr(reg::sp), board.symbol("stack_top") - 16);
    EXPECT_TRUE(board.uart_violations().empty());
}

void expect_kernel(const Boot& b, const Bytes& kernel)
{
    const auto ram = b.board.ram(kernel_entry, static_cast<std::uint32_t>(kernel.size()));
    EXPECT_TRUE(std::equal(ram.begin(), ram.end(), kernel.begin())) << "unpacked kernel differs from its input";
}

std::string good_boot_text(const Board& board)
{
    return banner(board) + "Decompressing kernel... done!\n\r" + "Starting kernel at 80001000...\n\r\n\r";
}

// A boot that reached the kernel: text, bytes, write-back, registers, and
// nothing touched that the loader may not touch.
void expect_good_boot(const Boot& b, const Bytes& kernel)
{
    expect_hand_over(b);
    EXPECT_EQ(b.board.console_text(), good_boot_text(b.board));
    expect_kernel(b, kernel);
    // The line count rounds up, so a kernel of 33 bytes needs two lines: (33 + 31) / 32 = 2.
    EXPECT_EQ(b.written_back_lines(), lines_from(kernel_entry, (kernel.size() + 31) / 32));
    b.expect_nothing_written_outside();
}

TEST(Boot, DemoKernelBootsAndShowsItsRegisters)
{
    const fs::path dir = selvark::test::scratch_dir("boot-demo");
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    const Bytes kernel = selvark::test::read_bytes(SELVARK_DEMO_KERNEL);
    Boot b(dir);
    // These checks must come before the kernel runs, since it prints its own line and changes the
    // registers they look at.
    expect_good_boot(b, kernel);

    // Let the kernel run: its line follows the loader's text.
    const Outcome out = b.board.run(10'000'000);
    // The demo kernel ends in a loop on the spot. The board may report that as a spin, or the run
    // may end with the processor on the branch to itself; both are accepted.
    EXPECT_TRUE(out.reason == Outcome::Reason::spin || out.on_branch_to_self) << describe(out);
    char line[160];
    std::snprintf(line, sizeof line, "Demo kernel entered: a0=%08x a1=%08x a2=%08x a3=%08x t9=80001000 sp=%08x\n\r",
                  b.entry.gpr[reg::a0], b.entry.gpr[reg::a1], b.entry.gpr[reg::a2], b.entry.gpr[reg::a3],
                  b.board.symbol("stack_top") - 16);
    EXPECT_EQ(b.board.console_text(), good_boot_text(b.board) + line);
    fs::remove_all(dir);
}

TEST(Boot, DoneIsShownBeforeTheWriteBack)
{
    const fs::path dir = selvark::test::scratch_dir("boot-done");
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    // Boot would run on to the kernel's entry, so this test drives a board itself to stop in
    // between.
    Board board;
    boot_image(board, {dir / "loader.elf", {}, false, {}});
    board.stop_at(board.symbol("run_loader"));
    ASSERT_EQ(board.run().reason, Outcome::Reason::stop_address);
    board.clear_stop(board.symbol("run_loader"));
    // Set after run_loader is reached, so that a call of sync_caches made earlier in the boot
    // cannot end the run too soon.
    board.stop_at(board.symbol("sync_caches"));
    const Outcome at = board.run();
    ASSERT_EQ(at.reason, Outcome::Reason::stop_address) << describe(at);
    EXPECT_EQ(board.console_text(), banner(board) + "Decompressing kernel... done!\n\r");
    fs::remove_all(dir);
}

TEST(Boot, BoardResidentMemoryStaysBounded)
{
    // ctest runs every test in a process of its own; the reset keeps a run of
    // the whole binary from counting the boards of earlier tests too. Where
    // the system cannot reset, only a process of this test alone measures it.
    const bool alone = testing::UnitTest::GetInstance()->test_to_run_count() == 1;
    if (!selvark::test::reset_peak_resident() && !alone)
        GTEST_SKIP() << "the system cannot start the peak resident memory over (/proc/self/clear_refs), "
                        "so the boards of this process's other tests would count: run this test alone";
    const fs::path dir = selvark::test::scratch_dir("boot-memory");
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    {
        Boot b(dir);
        expect_hand_over(b);
        EXPECT_EQ(b.board.run(10'000'000).reason, Outcome::Reason::spin) << "the kernel runs to its spin";
    }
    // The peak is a high-water mark, so it can be read after the board is gone and still includes
    // it.
    const auto peak = selvark::test::peak_resident_bytes();
    ASSERT_TRUE(peak) << "no VmHWM in /proc/self/status";
    EXPECT_LT(*peak, 300u << 20) << "peak resident memory of a demo boot";
    fs::remove_all(dir);
}

TEST(Boot, MultiMegabyteKernelArrivesIntactAndWrittenBack)
{
    const fs::path dir = selvark::test::scratch_dir("boot-large");
    const Bytes kernel = selvark::test::mips_payload(6u << 20);
    selvark::test::write_bytes(dir / "kernel.bin", kernel);
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", (dir / "kernel.bin").string()}));
    Boot b(dir);
    expect_good_boot(b, kernel);
    // Figures for the reader of the log; nothing here is checked against a limit.
    std::printf("boot of a %zu-byte kernel: %llu instructions, %.1f per unpacked byte, %.2f s on the board\n",
                kernel.size(), static_cast<unsigned long long>(b.board.instructions()),
                static_cast<double>(b.board.instructions()) / kernel.size(), b.seconds);
    fs::remove_all(dir);
}

TEST(Boot, WriteBackCoversTheDeclaredSize)
{
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::uint32_t> lines;
    };
    // The 13-byte header is replaced while the packed data stays as it is, so the decoder meets
    // the end marker after 100 bytes although 1000 are declared. The properties byte is kept, or
    // the data would decode differently. The write-back must follow the declared size: 1000 bytes
    // take 32 lines, where 100 would take 4.
    Bytes end_marker_at_100 = selvark::test::unknown_size_stream(selvark::test::mips_payload(100));
    const Bytes declared_1000 = header(end_marker_at_100[0], 1000);
    std::copy(declared_1000.begin(), declared_1000.end(), end_marker_at_100.begin());
    const std::vector<Case> cases = {
        {"size 0", header(0x5D, 0) + Bytes(5, 0), {}},
        {"size 1", packed(Bytes{0x42}), lines_from(kernel_entry, 1)},
        {"size 32", packed(Bytes(32, 7)), lines_from(kernel_entry, 1)},
        {"size 33", packed(Bytes(33, 7)), lines_from(kernel_entry, 2)},
        {"end marker at 100 of 1000", end_marker_at_100, lines_from(kernel_entry, 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = selvark::test::scratch_dir("boot-size");
        ASSERT_TRUE(selvark::test::build_image_from_stream(dir, c.stream));
        Boot b(dir);
        expect_hand_over(b);
        EXPECT_EQ(b.board.console_text(), good_boot_text(b.board));
        EXPECT_EQ(b.written_back_lines(), c.lines);
        b.expect_nothing_written_outside();
        fs::remove_all(dir);
    }
}

TEST(Boot, UnknownSizeWithEndMarkerBootsAndWriteBackStopsAtTheLoader)
{
    const Bytes kernel = selvark::test::mips_payload(70000);
    const fs::path dir = selvark::test::scratch_dir("boot-unknown");
    ASSERT_TRUE(selvark::test::build_image_from_stream(dir, selvark::test::unknown_size_stream(kernel)));
    Boot b(dir);
    expect_hand_over(b);
    EXPECT_EQ(b.board.console_text(), good_boot_text(b.board));
    expect_kernel(b, kernel);
    const auto lines = b.written_back_lines();
    // The kernel has 70000 bytes, but the size is unknown in the header, so the write-back covers
    // the whole room. ASSERT also makes sure the list has a front and a back to look at.
    ASSERT_EQ(lines.size(), room / 32);
    EXPECT_EQ(lines.front(), kernel_entry);
    // The last line written back is 0x81FFFFE0, the one directly below the loader; one more would
    // touch the loader itself.
    EXPECT_EQ(lines.back(), b.board.symbol("link_base") - 32);
    b.expect_nothing_written_outside();
    fs::remove_all(dir);
}

TEST(Boot, FailuresAreReportedAndHaltForGood)
{
    const Bytes good = packed(selvark::test::mips_payload(20000));
    // Properties are judged before unpacking begins, so this text has no "Decompressing kernel..."
    // in it, unlike the data errors.
    const std::string refused = "Incorrect LZMA stream properties!\n\r\n\rSystem halted!\n\r";
    const std::string data_error = "Decompressing kernel... failed, data error!\n\r\n\rSystem halted!\n\r";
    struct Case {
        const char* name;
        Bytes stream;
        std::string text;
    };
    // 225 is the first properties byte out of range, as 9 * 5 * 5 = 225. The last case keeps the
    // data of 20000 bytes but declares 40000, so the input ends before the output is complete.
    const std::vector<Case> cases = {
        {"properties 225", header(225, 100) + Bytes(20, 0), refused},
        {"properties 255", header(255, 100) + Bytes(20, 0), refused},
        {"fewer than five bytes behind the header", header(0x5D, 100) + Bytes(4, 0), data_error},
        {"header alone", header(0x5D, 100), data_error},
        // Every decision decodes 1: the first item is a long rep, before any output.
        {"first item", header(0x5D, 100) + Bytes{0} + Bytes(40, 0xFF), data_error},
        {"truncated", Bytes(good.begin(), good.end() - 1), data_error},
        {"declared size beyond the content", header(good[0], 40000) + Bytes(good.begin() + 13, good.end()),
         data_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = selvark::test::scratch_dir("boot-fail");
        ASSERT_TRUE(selvark::test::build_image_from_stream(dir, c.stream));
        Boot b(dir, {}, 2'000'000'000);
        // The boot has to come to rest by itself in the halt loop; one that used up its budget or
        // entered the kernel would end for another reason.
        ASSERT_EQ(b.end.reason, Outcome::Reason::spin) << describe(b.end);
        const std::uint32_t halt = b.board.symbol("halt_system");
        EXPECT_GE(b.end.pc, halt);
        EXPECT_LT(b.end.pc, halt + 64);
        EXPECT_EQ(b.board.console_text(), banner(b.board) + c.text);
        // Some output may already lie in the kernel area when an error shows up, but the caches
        // are not written back for a kernel that will not be started.
        EXPECT_TRUE(b.written_back_lines().empty());
        b.expect_nothing_written_outside();
        // Halted means halted: no further byte however long it runs.
        b.board.run(50'000'000);
        EXPECT_EQ(b.board.console_text(), banner(b.board) + c.text);
        fs::remove_all(dir);
    }
}

TEST(Boot, BootValuesReachTheKernelAndNeverTheConsole)
{
    const fs::path dir = selvark::test::scratch_dir("boot-values");
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    const std::vector<std::pair<const char*, std::array<std::uint32_t, 4>>> cases = {
        {"all zero", {0, 0, 0, 0}},
        {"all ones", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"mixed", {0x13579BDF, 0xDEADBEEF, 0x00C0FFEE, 0x8BADF00D}},
    };
    for (const auto& [name, values] : cases) {
        SCOPED_TRACE(name);
        Entry entry;
        // Relies on a0 to a3 having consecutive register numbers.
        for (unsigned i = 0; i < 4; ++i)
            entry.gpr[reg::a0 + i] = values[i];
        Boot b(dir, entry);
        expect_hand_over(b);
        const std::string text = b.board.console_text();
        EXPECT_EQ(text, good_boot_text(b.board));
        // good_boot_text takes the second banner line from the board's own memory, so a boot value
        // that got into that line would appear on both sides of the comparison above. This search
        // would still find it.
        for (std::uint32_t v : values) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", v);
            EXPECT_EQ(text.find(hex), std::string::npos) << hex;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
