// The stream cursor, the header read and the properties split over the
// zeroed-area words.
#include <gtest/gtest.h>

#include <vector>

#include "memory_map.hpp"
#include "unpack.hpp"

namespace {
// The stream cursor, the properties and the size are globals, so each test starts from zeros;
// otherwise a value left by an earlier test could satisfy a check.
class Header : public ::testing::Test {
protected:
    void SetUp() override
    {
        stream_remaining = 0;
        stream_cursor = nullptr;
        lc = lp = pb = 0;
        unpacked_size = 0;
    }
    // Only the address and the length are stored, so the vector has to outlive the reads and must
    // not grow after this call.
    void point_at(const std::vector<uint8_t>& stream)
    {
        stream_cursor = stream.data();
        stream_remaining = static_cast<uint32_t>(stream.size());
    }
};
} // namespace

TEST_F(Header, PropertiesSplit)
{
    struct split_case {
        // Wider than a byte so that a failure message prints a number, not a character.
        uint32_t byte;
        bool accepted;
        uint32_t lc, lp, pb;
    };
    // The byte is lc + 9 * lp + 45 * pb: 0x5D is 93 = 3 + 0 + 90, giving 3, 0, 2. The largest
    // accepted value is 224 = 8 + 36 + 180, so 0xE1 is the first one refused.
    const split_case cases[] = {
        {0, true, 0, 0, 0},      {8, true, 8, 0, 0},      {9, true, 0, 1, 0},
        {44, true, 8, 4, 0},     {45, true, 0, 0, 1},     {0x5D, true, 3, 0, 2},
        {0x6D, true, 1, 2, 2},   {0x80, true, 2, 4, 2},   {0xE0, true, 8, 4, 4},
        {0xE1, false, 7, 7, 7},  {0xFF, false, 7, 7, 7},
    };
    for (const auto& c : cases) {
        lc = lp = pb = 7; // a refusal must leave them as they are
        EXPECT_EQ(parse_lzma_props(static_cast<uint8_t>(c.byte)), c.accepted) << c.byte;
        EXPECT_EQ(lc, c.lc) << c.byte;
        EXPECT_EQ(lp, c.lp) << c.byte;
        EXPECT_EQ(pb, c.pb) << c.byte;
    }
}

TEST_F(Header, EveryAcceptedByteSplitsLikeDivision)
{
    for (uint32_t p = 0; p < 225; ++p) {
        ASSERT_TRUE(parse_lzma_props(static_cast<uint8_t>(p)));
        ASSERT_EQ(lc + 9 * lp + 45 * pb, p);
        // The sum alone would also hold for lc = p with the others 0; the ranges make the split
        // unique.
        ASSERT_TRUE(lc < 9 && lp < 5 && pb < 5) << p;
    }
}

TEST_F(Header, SizeAssembly)
{
    struct size_case {
        std::vector<uint8_t> size_bytes; // eight bytes, little-endian
        uint32_t want;
    };
    // Only the low four size bytes count: a 1 in the fifth still gives 16. The 0x80000080 row
    // would come out wrong if its low byte were sign-extended.
    const size_case cases[] = {
        {{0x70, 0xB6, 0x73, 0, 0, 0, 0, 0}, 7'583'344},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0, 0, 0}, 0xFFFFFFFF},
        {{0x80, 0, 0, 0x80, 0, 0, 0, 0}, 0x80000080},
        {{0x10, 0, 0, 0, 0x01, 0, 0, 0}, 16},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        // The dictionary size runs from 0 to all ones to show that it does not leak into the size.
        for (uint32_t dict : {0u, 1u, 0x200000u, 0xFFFFFFFFu}) {
            std::vector<uint8_t> stream{0x5D, uint8_t(dict), uint8_t(dict >> 8),
                                        uint8_t(dict >> 16), uint8_t(dict >> 24)};
            stream.insert(stream.end(), c.size_bytes.begin(), c.size_bytes.end());
            stream.insert(stream.end(), {0x00, 0x11, 0x22});
            point_at(stream);
            EXPECT_EQ(read_stream_header(), 0x5Du);
            EXPECT_EQ(unpacked_size, c.want);
            // The header takes 1 + 4 + 8 bytes, which leaves the three filler bytes unread.
            EXPECT_EQ(stream_cursor, stream.data() + 13);
            EXPECT_EQ(stream_remaining, 3u);
        }
    }
}

TEST_F(Header, BytesComeBackZeroExtended)
{
    const std::vector<uint8_t> stream{0xFF, 0x80, 0x00};
    point_at(stream);
    EXPECT_EQ(next_stream_byte(), 0xFFu);
    EXPECT_EQ(next_stream_byte(), 0x80u);
    EXPECT_EQ(stream_remaining, 1u);
    EXPECT_EQ(stream_cursor, stream.data() + 2);
    // The properties byte is returned untested and unsigned.
    std::vector<uint8_t> header(13, 0);
    // 240 lies above 224, the highest valid properties byte, yet the read hands it on.
    header[0] = 0xF0;
    point_at(header);
    EXPECT_EQ(read_stream_header(), 0xF0u);
}

// stream_init over the host's stand-in stream: the shipped header and the
// first five bytes of its range-coded data.
TEST_F(Header, InitThenHeaderOverThePackedStream)
{
    stream_init();
    EXPECT_EQ(stream_cursor, packed_start);
    EXPECT_EQ(stream_remaining, 18u);
    EXPECT_EQ(read_stream_header(), 0x6Du);
    EXPECT_EQ(unpacked_size, 7'583'344u);
    EXPECT_EQ(stream_cursor, packed_start + 13);
    EXPECT_EQ(stream_remaining, 5u);
    EXPECT_EQ(stream_cursor + stream_remaining, packed_end);
    ASSERT_TRUE(parse_lzma_props(0x6D));
    EXPECT_EQ(lc, 1u);
    EXPECT_EQ(lp, 2u);
    EXPECT_EQ(pb, 2u);
}
