/*
 * Runs format_number over a table of argument sets and compares both the returned length and the
 * buffer's contents. Each row gets a fresh buffer filled with a marker byte, so a write behind the
 * expected text shows up as well as a wrong digit. The helper takes the expected length from the
 * expected text; the rows for too-wide fields are spelled out by hand, because there the two
 * disagree.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <string>

#include "console.hpp"

namespace {

struct NumberCase {
    uint32_t value;
    uint32_t base;
    uint32_t negative;
    int32_t width;
    uint32_t left_adjust;
    uint32_t pad;
    uint32_t upper_case;
    std::string text;  // what lands at the buffer's start
    uint32_t length;   // the result
};

// The expected result is the text's own size, so "  -42" expects 5. A case that returns a length
// without writing anything cannot be built this way.
NumberCase row(uint32_t value, uint32_t base, uint32_t negative, int32_t width,
               uint32_t left_adjust, uint32_t pad, uint32_t upper_case,
               const std::string& text)
{
    return {value, base, negative, width, left_adjust, pad, upper_case, text,
            static_cast<uint32_t>(text.size())};
}

TEST(FormatNumber, WritesDigitsSignAndFillInPlace)
{
    // 0xFFFFFFFF in base 2 gives 32 digits, the longest digit string a 32-bit value can need.
    const std::string ones(32, '1');
    // Zero fill goes between sign and digits (-0042), other fill goes before the sign (**-42), and
    // left adjustment fills with spaces even when the pad is '0'. A width no larger than the text,
    // negative widths included, changes nothing.
    const NumberCase cases[] = {
        row(42, 10, 1, 5, 0, ' ', 0, "  -42"),
        row(42, 10, 1, 5, 0, '0', 0, "-0042"),
        row(42, 10, 1, 5, 1, ' ', 0, "-42  "),
        row(42, 10, 1, 5, 1, '0', 0, "-42  "),
        row(42, 10, 1, 4, 0, '0', 0, "-042"),
        row(42, 10, 1, 3, 0, '0', 0, "-42"),
        row(42, 10, 1, 2, 1, ' ', 1, "-42"),
        row(42, 10, 1, 0, 0, '0', 0, "-42"),
        row(42, 10, 1, -5, 1, '0', 0, "-42"),
        row(42, 10, 1, INT32_MIN, 0, '0', 0, "-42"),
        row(42, 10, 0, 5, 0, ' ', 0, "   42"),
        row(42, 10, 0, 5, 0, '0', 0, "00042"),
        row(42, 10, 0, 5, 1, '0', 0, "42   "),
        row(0, 10, 0, 0, 0, ' ', 0, "0"),
        row(0, 16, 0, 4, 0, '0', 0, "0000"),
        row(123, 10, 0, 2, 0, ' ', 0, "123"),
        row(0xAB, 16, 0, 0, 0, ' ', 0, "ab"),
        row(0xAB, 16, 0, 0, 0, ' ', 1, "AB"),
        row(0xAB, 16, 0, 4, 0, '0', 1, "00AB"),
        row(0xAB, 16, 0, 4, 1, '0', 0, "ab  "),
        row(0xFEDCBA98, 16, 0, 0, 0, ' ', 0, "fedcba98"),
        row(0x1A2B3C4D, 16, 0, 0, 0, ' ', 1, "1A2B3C4D"),
        row(5, 2, 0, 0, 0, ' ', 0, "101"),
        row(5, 2, 0, 6, 0, '0', 0, "000101"),
        row(511, 8, 0, 5, 0, '0', 0, "00777"),
        row(0xFFFFFFFF, 2, 0, 0, 0, ' ', 0, ones),
        row(0xFFFFFFFF, 2, 1, 0, 0, ' ', 0, "-" + ones),
        row(0xFFFFFFFF, 8, 0, 0, 0, ' ', 0, "37777777777"),
        row(0xFFFFFFFF, 10, 0, 0, 0, ' ', 0, "4294967295"),
        row(0x80000000, 10, 1, 0, 0, ' ', 0, "-2147483648"),
        row(0x80000000, 10, 1, 12, 0, '0', 0, "-02147483648"),
        row(42, 10, 1, 5, 0, '*', 0, "**-42"),
        row(0, 10, 1, 0, 0, ' ', 0, "-0"),
        // Flags are set by any non-zero value; only the pad's low byte counts.
        row(42, 10, 7, 5, 0, '0', 0, "-0042"),
        row(42, 10, 0x100, 5, 0x100, '0', 0, "-42  "),
        row(0xAB, 16, 0, 4, 0, '0', 0x100, "00AB"),
        row(42, 10, 1, 5, 0, 0x130, 0, "-0042"),
        row(42, 10, 1, 5, 0, 0x120, 0, "  -42"),
        // The buffer's last byte is the limit.
        row(7, 10, 0, 256, 0, ' ', 0, std::string(255, ' ') + "7"),
        row(42, 10, 1, 256, 0, '0', 0, "-" + std::string(253, '0') + "42"),
        row(42, 10, 1, 256, 1, '0', 0, "-42" + std::string(253, ' ')),
        // Too wide for the buffer: nothing written, the width returned.
        {7, 10, 0, 257, 0, ' ', 0, "", 257},
        {0xFFFFFFFF, 2, 1, 300, 1, '0', 0, "", 300},
    };

    // No expected text contains this byte, so an untouched position cannot pass for output.
    constexpr char untouched = '\xEE';
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "value 0x" << std::hex << c.value << std::dec << " base "
                     << c.base << " negative " << c.negative << " width " << c.width
                     << " left " << c.left_adjust << " pad 0x" << std::hex << c.pad
                     << " upper " << c.upper_case);
        // Larger than the 256-byte limit, so a wrongly written field of 257 or 300 characters
        // would land inside the array and be seen by the marker check.
        std::array<char, 320> buffer;
        buffer.fill(untouched);
        const uint32_t length =
            format_number(buffer.data(), c.value, c.base, c.negative, c.width,
                          c.left_adjust, c.pad, c.upper_case);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(std::string(buffer.data(), c.text.size()), c.text);
        // For "  -42" this covers the remaining 315 bytes, so even a terminating NUL would fail.
        // For the too-wide rows the text is empty and all 320 bytes must be untouched.
        EXPECT_EQ(std::string(buffer.begin() + c.text.size(), buffer.end()),
                  std::string(buffer.size() - c.text.size(), untouched))
            << "bytes behind the text were written";
    }
}

}  // namespace
