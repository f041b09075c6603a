// Round trips: liblzma packs, the decoding core unpacks, the bytes must
// come back. liblzma's encoder only takes lc + lp <= 4.
#include <gtest/gtest.h>
#include <lzma.h>

#include <string>

#include "support.hpp"

namespace {
constexpr uint32_t all_ones = 0xFFFFFFFF;

std::vector<uint8_t> zeros(size_t n)
{
    return std::vector<uint8_t>(n, 0);
}

std::vector<uint8_t> mix()
{
    std::vector<uint8_t> v = mips_binary();
    for (const auto& part : {random_bytes(300'000, 7), text_bytes(600'000, 8), zeros(400'000),
                             mips_binary()})
        v.insert(v.end(), part.begin(), part.end());
    return v;
}

void expect_round_trip(const std::vector<uint8_t>& data, const std::vector<uint8_t>& stream)
{
    const decoded d = decode_stream(stream, static_cast<uint32_t>(data.size()) + 64);
    ASSERT_EQ(d.outcome, UNPACK_OK);
    ASSERT_EQ(d.out_pos, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), d.room.begin())) << "output differs";
    EXPECT_EQ(d.room[data.size()], untouched_byte) << "written past the content";
}

struct payload_case {
    const char* name;
    std::vector<uint8_t> (*make)();
};

const payload_case payloads[] = {
    {"random", [] { return random_bytes(100'000, 1); }},
    {"text", [] { return text_bytes(300'000, 2); }},
    {"zeros", [] { return zeros(1'000'000); }},
    {"mips", mips_binary},
    {"empty", [] { return std::vector<uint8_t>{}; }},
    {"one_byte", [] { return std::vector<uint8_t>{0x42}; }},
};

const lzma_settings settings[] = {
    {0, 0, 0}, {3, 0, 2}, {1, 2, 2}, {4, 0, 4}, {0, 4, 4}, {2, 2, 0}, {1, 3, 1},
};

const framing framings[] = {framing::known_size_no_marker, framing::known_size_with_marker,
                            framing::unknown_size_marker};
} // namespace

TEST(RoundTrip, EveryPayloadEveryFraming)
{
    for (const auto& p : payloads) {
        const std::vector<uint8_t> data = p.make();
        for (framing f : framings) {
            SCOPED_TRACE(std::string(p.name) + " framing " + std::to_string(int(f)));
            expect_round_trip(data, pack(data, {3, 0, 2}, f));
        }
    }
}

TEST(RoundTrip, EverySettingOnCodeAndText)
{
    std::vector<uint8_t> data = mips_binary();
    data.resize(400'000);
    const std::vector<uint8_t> text = text_bytes(100'000, 3);
    data.insert(data.end(), text.begin(), text.end());
    for (const auto& s : settings) {
        SCOPED_TRACE("lc " + std::to_string(s.lc) + " lp " + std::to_string(s.lp) + " pb " +
                     std::to_string(s.pb));
        expect_round_trip(data, pack(data, s, framing::known_size_no_marker));
        expect_round_trip(data, pack(data, s, framing::unknown_size_marker));
    }
}

TEST(RoundTrip, MultiMegabyteMix)
{
    const std::vector<uint8_t> data = mix();
    ASSERT_GT(data.size(), 5'000'000u);
    expect_round_trip(data, pack(data, {1, 2, 2}, framing::known_size_no_marker));
}

TEST(RoundTrip, FastEncoderModeToo)
{
    const std::vector<uint8_t> data = text_bytes(200'000, 4);
    for (uint32_t preset : {0u, 1u, 9u | LZMA_PRESET_EXTREME})
        expect_round_trip(data, pack(data, {3, 0, 2}, framing::known_size_no_marker, preset));
}

// Whatever follows the last byte the decoder needs is never looked at.
TEST(RoundTrip, AppendedBytesChangeNothing)
{
    const std::vector<uint8_t> data = text_bytes(50'000, 5);
    for (framing f : framings) {
        std::vector<uint8_t> stream = pack(data, {3, 0, 2}, f);
        for (uint8_t filler : {0x00, 0xFF, 0x5A}) {
            std::vector<uint8_t> longer = stream;
            longer.insert(longer.end(), 37, filler);
            expect_round_trip(data, longer);
        }
    }
}

// A stream that needs its last byte fails without it. With a known size and
// an end marker the decoder stops at the size and never reads the marker.
TEST(RoundTrip, LastByteRemoved)
{
    const std::vector<uint8_t> data = mips_binary();
    for (framing f : framings) {
        std::vector<uint8_t> stream = pack(data, {1, 2, 2}, f);
        stream.pop_back();
        const decoded d = decode_stream(stream, static_cast<uint32_t>(data.size()));
        const bool marker_unread = f == framing::known_size_with_marker;
        EXPECT_EQ(d.outcome, marker_unread ? UNPACK_OK : UNPACK_DATA_ERROR) << "framing " << int(f);
        // What did come out is right.
        EXPECT_TRUE(std::equal(d.room.begin(), d.room.begin() + d.out_pos, data.begin()));
    }
}

// Every cut of a small stream below the bytes it needs fails cleanly, every
// cut from there on succeeds, and every byte written before a failure is a
// correct one.
TEST(RoundTrip, EveryTruncation)
{
    std::vector<uint8_t> data = text_bytes(3'000, 6);
    const std::vector<uint8_t> noise = random_bytes(500, 6);
    data.insert(data.begin() + 1000, noise.begin(), noise.end());
    for (framing f : framings) {
        SCOPED_TRACE("framing " + std::to_string(int(f)));
        const std::vector<uint8_t> stream = pack(data, {0, 2, 1}, f);
        size_t first_ok = stream.size() + 1;
        for (size_t keep = 13; keep <= stream.size(); ++keep) {
            const std::vector<uint8_t> cut(stream.begin(), stream.begin() + keep);
            const decoded d = decode_stream(cut, static_cast<uint32_t>(data.size()) + 1);
            if (d.outcome == UNPACK_OK && first_ok > keep)
                first_ok = keep;
            ASSERT_EQ(d.outcome, keep >= first_ok ? UNPACK_OK : UNPACK_DATA_ERROR) << keep;
            ASSERT_TRUE(std::equal(d.room.begin(), d.room.begin() + d.out_pos, data.begin()));
            ASSERT_EQ(d.room[d.out_pos], untouched_byte) << "a failing item left a byte";
        }
        if (f == framing::known_size_with_marker)
            EXPECT_LT(first_ok, stream.size()) << "the marker should not be needed";
        else
            EXPECT_EQ(first_ok, stream.size());
    }
}

// An all-ones size is a number like any other: with an end marker the
// stream stops there; without a room limit it is still bounded.
TEST(RoundTrip, UnknownSizeDecodesToTheMarker)
{
    const std::vector<uint8_t> data = text_bytes(20'000, 9);
    const std::vector<uint8_t> stream = pack(data, {3, 0, 2}, framing::unknown_size_marker);
    ASSERT_EQ(stream[5] & stream[6] & stream[7] & stream[8], 0xFF);
    const decoded d = decode_core({stream.begin() + 13, stream.end()}, all_ones, 1'000'000,
                                  {3, 0, 2});
    EXPECT_EQ(d.outcome, UNPACK_OK);
    EXPECT_EQ(d.out_pos, data.size());
    EXPECT_EQ(d.room[data.size()], untouched_byte);
}

// A declared size below the content stops there, inside a match if need
// be, and succeeds.
TEST(RoundTrip, DeclaredSizeBelowContentCutsCleanly)
{
    const std::vector<uint8_t> data = text_bytes(20'000, 10);
    const std::vector<uint8_t> stream = pack(data, {3, 0, 2}, framing::known_size_no_marker);
    const std::vector<uint8_t> body(stream.begin() + 13, stream.end());
    for (uint32_t size : {1u, 2u, 100u, 4'097u, 19'999u}) {
        const decoded d = decode_core(body, size, 20'000, {3, 0, 2});
        EXPECT_EQ(d.outcome, UNPACK_OK) << size;
        EXPECT_EQ(d.out_pos, size);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + size, d.room.begin()));
        EXPECT_EQ(d.room[size], untouched_byte);
    }
}
