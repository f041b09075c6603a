// The loader's argument-less lzma_unpack over the host stand-ins for the
// memory map: the same path as on the board, with the real room of
// 33,550,336 bytes below link_base.
#include <gtest/gtest.h>

#include <cstring>

#include "lzma_decode.hpp"
#include "memory_map.hpp"
#include "support.hpp"
#include "unpack.hpp"

extern "C" uint8_t prob_area_guard[];

namespace {
constexpr uint32_t room = 33'550'336;
constexpr uint8_t fresh = 0xC6;

class Entry : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(link_base, fresh, 4096);
        std::memset(prob_area_guard, fresh, 64);
    }
    void TearDown() override
    {
        for (uint32_t i = 0; i < 4096; ++i)
            ASSERT_EQ(link_base[i], fresh) << "written at link_base + " << i;
    }
    // As the boot sequence does it, from the cursor set-up on.
    unpack_outcome unpack(const std::vector<uint8_t>& stream)
    {
        stream_cursor = stream.data();
        stream_remaining = static_cast<uint32_t>(stream.size());
        const uint32_t props = read_stream_header();
        EXPECT_TRUE(parse_lzma_props(static_cast<uint8_t>(props)));
        cursor_after_header = stream_cursor;
        remaining_after_header = stream_remaining;
        const unpack_outcome outcome = lzma_unpack();
        EXPECT_EQ(stream_cursor, cursor_after_header) << "the decoder moved the cursor";
        EXPECT_EQ(stream_remaining, remaining_after_header);
        EXPECT_EQ(prob_base, prob_area);
        return outcome;
    }
    const uint8_t* cursor_after_header = nullptr;
    uint32_t remaining_after_header = 0;
};
} // namespace

TEST_F(Entry, UnpacksIntoTheKernelLoadArea)
{
    const std::vector<uint8_t> data = mips_binary();
    std::memset(kernel_load_area + data.size(), fresh, 64);
    ASSERT_EQ(unpack(pack(data, {1, 2, 2}, framing::known_size_no_marker)), UNPACK_OK);
    EXPECT_EQ(std::memcmp(kernel_load_area, data.data(), data.size()), 0);
    EXPECT_EQ(kernel_load_area[data.size()], fresh);
    EXPECT_EQ(prob_area_guard[0], fresh);
}

TEST_F(Entry, LargestCellAreaIsFilledAndNoFurther)
{
    // Thirteen header bytes and nothing else: the cells are set, then the
    // range decoder finds no byte.
    const std::vector<uint8_t> stream = header({8, 4, 4}, 100);
    ASSERT_EQ(unpack(stream), UNPACK_DATA_ERROR);
    EXPECT_EQ(stream_remaining, 0u);
    const uint32_t n = cell_count(8, 4);
    EXPECT_EQ(n, 3'147'574u);
    for (uint32_t k = 0; k < n; ++k)
        ASSERT_EQ(prob_area[k], 0x400u) << k;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(prob_area + n), prob_area_guard);
    EXPECT_EQ(prob_area_guard[0], fresh);
}

// A kernel of exactly the room with an unknown size fits; one byte more
// does not, and nothing lands at link_base.
TEST_F(Entry, RoomBelowLinkBase)
{
    std::vector<uint8_t> data(room, 0);
    for (size_t i = 0; i < data.size(); i += 4096)
        data[i] = static_cast<uint8_t>(i >> 12);
    ASSERT_EQ(unpack(pack(data, {3, 0, 2}, framing::unknown_size_marker, 0)), UNPACK_OK);
    EXPECT_EQ(std::memcmp(kernel_load_area, data.data(), data.size()), 0);

    data.push_back(0x77);
    EXPECT_EQ(unpack(pack(data, {3, 0, 2}, framing::unknown_size_marker, 0)), UNPACK_DATA_ERROR);
    // A declared size above the room without a marker fails the same way.
    EXPECT_EQ(unpack(pack(data, {3, 0, 2}, framing::known_size_no_marker, 0)), UNPACK_DATA_ERROR);
}
