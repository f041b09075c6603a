// The formatting engine through console_printf, against a recording sink.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "console.hpp"
#include "literal_pool.hpp"
#include "recording_sink.hpp"
#include "spin_double.hpp"

using namespace std::string_literals;

namespace {

const std::string fatal_text = "fatal error in lp_Print!";

struct PrintCase {
    std::string format;
    std::string sent;  // all pieces together, before the sink's CRs
    bool fatal;        // ends in the fatal message (not part of sent)
    std::function<void()> print;
};

template <typename... Args>
PrintCase prints(const char* format, std::string sent, Args... args)
{
    return {format, std::move(sent), false, [=] { console_printf(format, args...); }};
}

template <typename... Args>
PrintCase fails(const char* format, std::string sent_before, Args... args)
{
    return {format, std::move(sent_before), true,
            [=] { console_printf(format, args...); }};
}

// Runs one case and checks what every call must show: the bytes, context 0,
// no piece above 256 bytes, and the right last piece with nothing after it.
void check(const PrintCase& c)
{
    SCOPED_TRACE("format \"" + c.format + "\"");
    emitted_pieces().clear();
    EXPECT_EQ(ends_in_spin(c.print), c.fatal);
    const std::vector<Piece>& pieces = emitted_pieces();
    EXPECT_EQ(sent_bytes(pieces), c.fatal ? c.sent + fatal_text : c.sent);
    ASSERT_FALSE(pieces.empty());
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].context, 0u) << "piece " << i;
        EXPECT_LE(pieces[i].length, 256) << "piece " << i;
        const bool last = i + 1 == pieces.size();
        EXPECT_EQ(pieces[i].address == empty_piece, last && !c.fatal) << "piece " << i;
        EXPECT_EQ(pieces[i].address == lp_fatal_message, last && c.fatal) << "piece " << i;
    }
    EXPECT_EQ(pieces.back().length, c.fatal ? 24 : 1);
}

const std::string run_256(256, 'a');
const std::string run_257(257, 'a');
const std::string two_runs_of_200 = std::string(200, 'a') + "%d" + std::string(200, 'b');
const std::string number_then_257 = "%d" + run_257;
const std::string fatal_in_the_middle = "ab%d" + run_257 + "%d";

TEST(LpPrint, FormatsTheDialect)
{
    const PrintCase cases[] = {
        prints("[%5d][%-5d][%05d][%-05d]", "[  -42][-42  ][-0042][-42  ]", -42, -42, -42, -42),
        prints("[%03d][%3d]", "[-07][ -7]", -7, -7),
        prints("[%d][%u][%x][%X]", "[-2147483648][4294967295][1a2b3c4d][1A2B3C4D]",
               0x80000000u, 0xFFFFFFFFu, 0x1A2B3C4Du, 0x1A2B3C4Du),
        prints("[%d][%D][%d]", "[0][2147483647][-1]", 0, 0x7FFFFFFF, -1),
        prints("[%b][%08b][%-8b]", "[101][00000101][101     ]", 5, 5, 5),
        prints("[%o][%O][%U][%D]", "[10][10][4294967295][-5]", 8, 8, 0xFFFFFFFFu, -5),
        prints("[%u][%o][%x][%b]", "[4294967291][37777777773][fffffffb][11111111111111111111111111111011]",
               -5, -5, -5, -5),
        prints("[%08x][%-8X][%08X]", "[0000001f][AB      ][000000AB]", 0x1F, 0xAB, 0xAB),
        prints("[%00d][%005d][%0d]", "[42][00042][42]", 42, 42, 42),
        prints("[%5.2d][%.d][%08.3x]", "[   42][42][000000ab]", 42, 42, 0xAB),
        prints("Starting kernel at %08x...\n\n", "Starting kernel at 80001000...\n\n", 0x80001000u),
        prints("%d %d %d %d %d %d", "1 2 3 4 5 6", 1, 2, 3, 4, 5, 6),
        // 'c' and 's': space fill only, never shortened.
        prints("[%c][%3c][%-3c][%03c][%0c]", "[A][  B][C  ][  D][E]", 'A', 'B', 'C', 'D', 'E'),
        prints("[%-c][%-03c][%5.3c]", "[A][C  ][    E]", 'A', 'C', 'E'),
        prints("[%c]", "[A]", 0x141),
        prints("[%c]", "[]", 0),
        prints("[%2c]", "[ \0]"s, 0),
        prints("[%-2c]", "[\0 ]"s, 0),
        prints("[%s][%8s][%-8s][%08s][%2s][%.1s]", "[abc][     abc][abc     ][     abc][abcdef][xyz]",
               "abc", "abc", "abc", "abc", "abcdef", "xyz"),
        prints("[%s][%5s][%-5s]", "[][     ][     ]", "", "", ""),
        prints("[%ls][%lc][%lu]", "[xy][B][3]", "xy", 'B', 3),
        // Modifier, flags, width and precision in their fixed order; the first
        // byte out of place is the conversion character and takes no slot.
        prints("[%ld][%lx][%l-5d][%-l5d]", "[7][ff][3    ][l5d]", 7, 255, 3, 4),
        prints("[%-l5d][%d]", "[l5d][4]", 4),
        prints("[%lld]", "[ld]", 1),
        prints("[%lld%d]", "[ld1]", 1),
        prints("[%0-5d]", "[-5d]", 1),
        prints("[%0-5d%d]", "[-5d1]", 1),
        prints("[%%][%q][%5q][%-05%]", "[%][q][q][%]"),
        prints("[%i%d]", "[i5]", 5),
        prints("[%\x80%d]\xff", "[\x80" "9]\xff", 9),
        // A conversion cut off by the end of the text prints nothing.
        prints("[%", "["),
        prints("[%l", "["),
        prints("[%-", "["),
        prints("[%5", "["),
        prints("[%.", "["),
        prints("[%.5", "["),
        prints("[%-05", "["),
        prints("", ""),
        prints("A\n%s\nB", "A\nl1\nl2\nB", "l1\nl2"),
    };
    for (const PrintCase& c : cases) {
        check(c);
    }
}

TEST(LpPrint, RefusesPiecesLongerThan256Bytes)
{
    const std::string string_256(256, 's');
    const std::string string_257(257, 's');
    const PrintCase cases[] = {
        // Literal runs, each counted by itself.
        prints(run_256.c_str(), run_256),
        fails(run_257.c_str(), ""),
        prints(two_runs_of_200.c_str(), std::string(200, 'a') + "7" + std::string(200, 'b'), 7),
        fails(number_then_257.c_str(), "7", 7),
        // Pieces sent before stay sent; nothing follows the message.
        fails(fatal_in_the_middle.c_str(), "ab7", 7, 8),
        // Conversion pieces.
        prints("%256d", std::string(255, ' ') + "1", 1),
        prints("%-256c", std::string("A").append(255, ' '), 'A'),
        prints("[%-256s]", "[ab" + std::string(254, ' ') + "]", "ab"),
        prints("%s", string_256, string_256.c_str()),
        fails("%257d", "", 1),
        fails("x%257x", "x", 1),
        fails("%257c", "", 'A'),
        fails("%257s", "", "ab"),
        fails("%-257s", "", "ab"),
        fails("[%s]", "[", string_257.c_str()),
        // Widths too large for 32 bits do not wrap.
        fails("[%2560d]", "[", 1),
        fails("[%4294967306d]", "[", 1),
        fails("[%99999999999999999999c]", "[", 'A'),
        fails("[%99999999999999999999s]", "[", ""),
        prints("[%300q][%99999999999999999999q]", "[q][q]"),
    };
    for (const PrintCase& c : cases) {
        check(c);
    }
}

TEST(LpPrint, HandsLiteralRunsOverInPlaceAndBuildsConversions)
{
    const char format[] = "A\n%s\nB%q%d%d";
    const char argument[] = "l1\nl2";
    emitted_pieces().clear();
    console_printf(format, argument, 1, 2);

    // Where each piece is: an offset into the format, or -1 for a built piece.
    struct Expected {
        int offset;
        std::string bytes;
        int32_t length;
    };
    const Expected expected[] = {
        {0, "A\n", 2}, {-1, "l1\nl2", 5}, {4, "\nB", 2}, {7, "q", 1},
        {8, "", 0},    {-1, "1", 1},      {10, "", 0},   {-1, "2", 1},
        {12, "", 0},
    };
    const std::vector<Piece>& pieces = emitted_pieces();
    ASSERT_EQ(pieces.size(), std::size(expected) + 1);
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(testing::Message() << "piece " << i);
        EXPECT_EQ(pieces[i].bytes, expected[i].bytes);
        EXPECT_EQ(pieces[i].length, expected[i].length);
        if (expected[i].offset >= 0) {
            EXPECT_EQ(pieces[i].address, format + expected[i].offset);
        } else {
            // Built in the engine's own buffer, not taken from its inputs.
            EXPECT_FALSE(pieces[i].address >= format && pieces[i].address < format + sizeof format);
            EXPECT_FALSE(pieces[i].address >= argument &&
                         pieces[i].address < argument + sizeof argument);
        }
    }
    EXPECT_EQ(pieces.back().address, empty_piece);
    EXPECT_EQ(pieces.back().length, 1);
}

}  // namespace
