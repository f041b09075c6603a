// The loader's console on the simulated board: the bytes a boot puts on the
// UART are those the host build of the same code produces, and the UART sees
// nothing but 32-bit polls of the line status and 32-bit transmit stores.
#include "board.hpp"
#include "console.hpp"
#include "fake_uart.hpp"
#include "images.hpp"
#include "literal_pool.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace selvark::sim;

namespace {

std::string host_boot_text()
{
    reset_uart();
    console_printf(msg_banner);
    console_printf(msg_banner_2);
    console_printf(msg_decompressing);
    console_printf(msg_done);
    console_printf(msg_starting, 0x80001000u);
    std::string bytes;
    for (const auto& a : uart_accesses())
        if (a.store)
            bytes += static_cast<char>(a.value);
    return bytes;
}

TEST(BoardConsole, BootTextMatchesTheHostBuildAndPollsAroundEveryByte)
{
    const fs::path dir = selvark::test::scratch_dir("board-console");
    ASSERT_TRUE(selvark::test::build_image(dir, {"--kernel", SELVARK_DEMO_KERNEL}));
    for (unsigned busy : {0u, 3u}) {
        SCOPED_TRACE(busy);
        Board board({.uart_busy_polls = busy});
        boot_image(board, {.image = dir / "loader.elf"});
        board.stop_at(board.symbol("run_loader"));
        ASSERT_EQ(board.run().reason, Outcome::Reason::stop_address);
        board.stop_at(0x80001000);
        const Outcome out = board.run();
        ASSERT_EQ(out.reason, Outcome::Reason::stop_address) << describe(out);

        EXPECT_EQ(board.console_text(), host_boot_text());
        EXPECT_TRUE(board.uart_violations().empty());

        // Per byte: poll until empty, one store, poll until empty again. A
        // busy UART answers 0x20 for `busy` polls after each store.
        const auto& log = board.uart_accesses();
        ASSERT_EQ(log.size(), board.uart_access_count()) << "the board kept only part of the log";
        std::size_t stores = 0, polls_since_store = 0;
        bool waiting_after_store = false;
        for (const auto& a : log) {
            ASSERT_EQ(a.size, 4u);
            if (a.kind == selvark::sim::UartAccess::Kind::store) {
                ASSERT_EQ(a.address, uart_thr);
                if (stores > 0) {
                    ASSERT_EQ(polls_since_store, busy + 2) << "store " << stores;
                }
                ASSERT_FALSE(waiting_after_store);
                ++stores;
                polls_since_store = 0;
                waiting_after_store = true;
            } else {
                ASSERT_EQ(a.address, uart_lsr);
                ++polls_since_store;
                if (a.value & 0x40)
                    waiting_after_store = false;
            }
        }
        EXPECT_EQ(stores, board.console().size());
        EXPECT_EQ(polls_since_store, busy + 1) << "the last byte is waited for too";
    }
    fs::remove_all(dir);
}

}  // namespace
