// The sink and the byte transmit against fake UART registers, and whole
// messages from console_printf down to the registers.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "console.hpp"
#include "fake_uart.hpp"
#include "literal_pool.hpp"
#include "spin_double.hpp"

using namespace std::string_literals;

namespace {

// Each case scripts the status answers and lists the exact register traffic: polls until 0x40
// shows, one store, then polls until it shows again.
TEST(UartTxByte, StoresOnlyBetweenPollsThatShowTransmitterEmpty)
{
    struct Case {
        int32_t character;
        // The list does not own its values. They live as long as the braced array below, so a
        // helper function returning a Case would leave them dangling.
        std::initializer_list<uint32_t> lsr;
        std::vector<UartAccess> accesses;
    };
    // With an empty script both polls show 0x40. In the second case 0x20 is polled twice before
    // 0x60 lets the store through, and 0x20 and 0x00 keep the call waiting until 0xFF, which
    // includes 0x40.
    const Case cases[] = {
        {'A', {}, {{false, 0x40}, {true, 0x41}, {false, 0x40}}},
        // Holding register empty (0x20) alone is not enough, before or after.
        {'A',
         {0x20, 0x20, 0x60, 0x20, 0x00, 0xFF},
         {{false, 0x20}, {false, 0x20}, {false, 0x60}, {true, 0x41},
          {false, 0x20}, {false, 0x00}, {false, 0xFF}}},
        // Every other status bit is ignored; the character's sign reaches the THR.
        {static_cast<signed char>(0x8A),
         {0xBF, 0x40, 0xBF, 0x40},
         {{false, 0xBF}, {false, 0x40}, {true, 0xFFFFFF8A}, {false, 0xBF},
          {false, 0x40}}},
        {'\r', {}, {{false, 0x40}, {true, 0x0D}, {false, 0x40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "character " << c.character);
        reset_uart(c.lsr);
        uart_tx_byte(c.character);
        EXPECT_EQ(uart_accesses(), c.accesses);
    }
}

TEST(ConsoleEmit, SendsEveryByteWithACrAfterEachLf)
{
    struct Case {
        std::string piece;
        int32_t length;
        uint32_t context;
        std::string sent;
    };
    const std::string run_256(256, 'x');
    // The length decides how much is sent, so "ab\ncd" with 3 stops after the LF. A NUL as the
    // whole piece sends nothing, but NULs in longer pieces go out. The CR is added even where one
    // already follows: "\n\r" becomes "\n\r\r".
    const Case cases[] = {
        {"\0"s, 1, 0, ""},
        {"\0A"s, 1, 0, ""},
        {"A", 1, 0, "A"},
        {"A", 0, 0, ""},
        {"A", -1, 0, ""},
        {"A", INT32_MIN, 0, ""},
        {"\n", 1, 0, "\n\r"},
        {"\r\n", 2, 0, "\r\n\r"},
        {"\n\r", 2, 0, "\n\r\r"},
        {"a\0b"s, 3, 0, "a\0b"s},
        {"\0\0"s, 2, 0, "\0\0"s},
        {"A\0"s, 2, 0, "A\0"s},
        {"\x8A\n", 2, 0, "\x8A\n\r"},
        {"done!\n", 6, 0, "done!\n\r"},
        {"\n\n", 2, 0xFFFFFFFF, "\n\r\n\r"},
        {"ab\ncd", 3, 0, "ab\n\r"},
        {run_256, 256, 0, run_256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "piece of length " << c.length << " \""
                                        << c.piece << "\"");
        // The empty script matches the always-ready UART that idle_uart_log describes. A piece
        // that sends nothing must therefore leave the log empty, without even a poll.
        reset_uart();
        console_emit(c.context, c.piece.data(), c.length);
        EXPECT_EQ(uart_accesses(), idle_uart_log(c.sent));
    }
}

TEST(ConsolePrintf, MessagesReachTheUartWithCrAfterEveryLf)
{
    reset_uart();
    // One LF comes from a literal run and one from inside the string argument; both need their CR.
    console_printf("A\n%s\nB", "l1\nl2");
    EXPECT_EQ(uart_accesses(), idle_uart_log("A\n\rl1\n\rl2\n\rB"));

    reset_uart();
    console_printf(msg_starting, 0x80001000u);
    EXPECT_EQ(uart_accesses(), idle_uart_log("Starting kernel at 80001000...\n\r\n\r"));

    reset_uart();
    console_printf(msg_done);
    EXPECT_EQ(uart_accesses(), idle_uart_log("done!\n\r"));
}

TEST(ConsolePrintf, FatalMessageIsTheLastTextOnTheLine)
{
    // Being static, the string needs no capture and has no destructor for the longjmp to skip. Its
    // 257 literal bytes exceed the 256-byte piece limit, so the 7 is sent but the second number is
    // not.
    static const std::string format = "ok\n%d" + std::string(257, 'z') + "%d";
    reset_uart();
    EXPECT_TRUE(ends_in_spin([] { console_printf(format.c_str(), 7, 8); }));
    EXPECT_EQ(uart_accesses(), idle_uart_log("ok\n\r7fatal error in lp_Print!"));
}

}  // namespace
