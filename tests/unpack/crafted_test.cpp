// Streams stated item by item through the test encoder, for what real
// encoders never write: refused distances, early reps, end markers in odd
// places, the largest literal context, damaged range-coder input.
#include <gtest/gtest.h>
#include <lzma.h>

#include <string>

#include "item_encoder.hpp"
#include "support.hpp"

namespace {
constexpr lzma_settings plain{3, 0, 2};
constexpr uint32_t big_room = 4096;

decoded decode_items(item_encoder& enc, uint32_t size, lzma_settings s = plain,
                     uint32_t room = big_room)
{
    return decode_core(enc.finish(), size, room, s);
}

// The decoder produced exactly what the encoder's model says, adapted the
// very same cells, and left the rest of the room alone.
void expect_model(const decoded& d, const item_encoder& enc)
{
    const auto& want = enc.expected();
    ASSERT_EQ(d.out_pos, want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), d.room.begin())) << "output differs";
    for (size_t i = want.size(); i < d.room.size(); ++i)
        ASSERT_EQ(d.room[i], untouched_byte) << "byte " << i << " written";
    EXPECT_EQ(d.cells, enc.cells()) << "cells adapted differently";
}

// A refused item ends the run with nothing of it written.
void expect_refused_at(const decoded& d, uint32_t out_pos)
{
    EXPECT_EQ(d.outcome, UNPACK_DATA_ERROR);
    EXPECT_EQ(d.out_pos, out_pos);
    EXPECT_EQ(d.room[out_pos], untouched_byte);
}

std::vector<uint8_t> some_bytes(size_t n)
{
    return random_bytes(n, 99);
}

// The data as one big-endian number, less one.
std::vector<uint8_t> one_less(std::vector<uint8_t> data)
{
    for (auto byte = data.rbegin(); byte != data.rend(); ++byte)
        if ((*byte)-- != 0)
            break;
    return data;
}
} // namespace

// The encoder itself is checked against liblzma, so the crafted cases below
// rest on a sound model.
TEST(Crafted, EncoderAgreesWithLiblzma)
{
    item_encoder enc(plain.lc, plain.lp, plain.pb);
    enc.literals(some_bytes(40));
    enc.match(15, 3);
    enc.match(9, 20);
    enc.match(3, 100);
    enc.match(0, 273);
    enc.long_rep(2, 5);
    enc.literal(0x11);
    enc.long_rep(3, 9);
    enc.short_rep();
    enc.long_rep(1, 17);
    enc.match(300, 2);
    enc.match(140, 4);
    enc.long_rep(0, 30);
    enc.end_marker();
    std::vector<uint8_t> stream = header(plain, UINT64_MAX);
    const std::vector<uint8_t> body = enc.finish();
    stream.insert(stream.end(), body.begin(), body.end());

    std::vector<uint8_t> out(enc.expected().size() + 16);
    lzma_stream strm = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_alone_decoder(&strm, UINT64_MAX), LZMA_OK);
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    const uint64_t in_used = strm.total_in;
    const uint64_t out_made = strm.total_out;
    lzma_end(&strm);
    EXPECT_EQ(in_used, stream.size());
    ASSERT_EQ(out_made, enc.expected().size());
    EXPECT_TRUE(std::equal(enc.expected().begin(), enc.expected().end(), out.begin()));
}

TEST(Crafted, FirstItemEndMarkerWritesNothing)
{
    for (uint32_t size : {1u, 1000u, 0xFFFFFFFFu}) {
        item_encoder enc(plain.lc, plain.lp, plain.pb);
        enc.end_marker();
        const decoded d = decode_items(enc, size);
        EXPECT_EQ(d.outcome, UNPACK_OK) << size;
        expect_model(d, enc);
    }
}

// Before any output every match and rep reaches back too far, whatever its
// distance; only the end marker passes.
TEST(Crafted, FirstItemMatchOrRepFails)
{
    const std::pair<const char*, void (*)(item_encoder&)> cases[] = {
        {"match distance 0", [](item_encoder& e) { e.match(0, 2); }},
        {"match distance 5", [](item_encoder& e) { e.match(5, 2); }},
        {"match distance 1000", [](item_encoder& e) { e.match(1000, 30); }},
        {"match distance 2^31 - 1", [](item_encoder& e) { e.match(0x7FFFFFFF, 2); }},
        {"short rep", [](item_encoder& e) { e.short_rep(); }},
        {"long rep0", [](item_encoder& e) { e.long_rep(0, 3); }},
        {"long rep1", [](item_encoder& e) { e.long_rep(1, 3); }},
        {"long rep2", [](item_encoder& e) { e.long_rep(2, 3); }},
        {"long rep3", [](item_encoder& e) { e.long_rep(3, 3); }},
    };
    for (const auto& [name, item] : cases) {
        SCOPED_TRACE(name);
        item_encoder enc(plain.lc, plain.lp, plain.pb);
        item(enc);
        expect_refused_at(decode_items(enc, 100), 0);
    }
}

// Distance out_pos - 1 reaches the first byte; one more is refused, and the
// refused match writes nothing.
TEST(Crafted, DistanceCheckAtTheFirstByte)
{
    {
        item_encoder enc(plain.lc, plain.lp, plain.pb);
        enc.literals({1, 2, 3, 4});
        enc.match(3, 6);
        const decoded d = decode_items(enc, 10);
        EXPECT_EQ(d.outcome, UNPACK_OK);
        expect_model(d, enc);
        EXPECT_EQ(std::vector<uint8_t>(d.room.begin(), d.room.begin() + 10),
                  (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2}));
    }
    for (uint32_t distance : {4u, 5u, 0xBFFFFFFFu, 0xFFFFFFFEu}) {
        item_encoder enc(plain.lc, plain.lp, plain.pb);
        enc.literals({1, 2, 3, 4});
        enc.match(distance, 6);
        SCOPED_TRACE(distance);
        expect_refused_at(decode_items(enc, 10), 4);
    }
}

TEST(Crafted, OverlappingCopies)
{
    struct copy_case {
        const char* name;
        std::vector<uint8_t> literals;
        uint32_t distance, len, size;
        std::vector<uint8_t> want;
    };
    const copy_case cases[] = {
        {"run of one byte", {0x5A}, 0, 10, 11, std::vector<uint8_t>(11, 0x5A)},
        {"pair cut at the size", {0x78, 0x79}, 1, 273, 100, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        item_encoder enc(plain.lc, plain.lp, plain.pb);
        enc.literals(c.literals);
        enc.match(c.distance, c.len);
        enc.literals(some_bytes(30)); // never reached when the size cuts the match
        const decoded d = decode_items(enc, c.size);
        EXPECT_EQ(d.outcome, UNPACK_OK);
        ASSERT_EQ(d.out_pos, c.size);
        for (uint32_t i = 0; i < c.size; ++i) {
            const uint8_t want = c.want.empty() ? c.literals[i % 2] : c.want[i];
            ASSERT_EQ(d.room[i], want) << i;
        }
        EXPECT_EQ(d.room[c.size], untouched_byte);
    }
}

TEST(Crafted, LongRepWithFreshRep1RepeatsTheLastByte)
{
    item_encoder enc(plain.lc, plain.lp, plain.pb);
    enc.literals({7, 8, 9});
    enc.long_rep(1, 3);
    const decoded d = decode_items(enc, 6);
    EXPECT_EQ(d.outcome, UNPACK_OK);
    expect_model(d, enc);
    EXPECT_EQ(std::vector<uint8_t>(d.room.begin(), d.room.begin() + 6),
              (std::vector<uint8_t>{7, 8, 9, 9, 9, 9}));
}

// rep0..rep3 at 1, 4, 10, 16, then rep2, rep3, rep1 and a short rep: the
// copied bytes show the order the decoder kept.
TEST(Crafted, RepShuffles)
{
    item_encoder enc(plain.lc, plain.lp, plain.pb);
    enc.literals(some_bytes(20));
    enc.match(15, 2);
    enc.match(9, 2);
    enc.match(3, 2);
    enc.match(0, 2);
    ASSERT_EQ(enc.reps(), (std::array<uint32_t, 4>{1, 4, 10, 16}));
    enc.long_rep(2, 3);
    ASSERT_EQ(enc.reps(), (std::array<uint32_t, 4>{10, 1, 4, 16}));
    enc.long_rep(3, 4);
    ASSERT_EQ(enc.reps(), (std::array<uint32_t, 4>{16, 10, 1, 4}));
    enc.long_rep(1, 5);
    ASSERT_EQ(enc.reps(), (std::array<uint32_t, 4>{10, 16, 1, 4}));
    enc.short_rep();
    ASSERT_EQ(enc.reps(), (std::array<uint32_t, 4>{10, 16, 1, 4}));
    // Each rep once more, so that a wrong order anywhere shows in the bytes.
    for (uint32_t i : {0u, 1u, 2u, 3u})
        enc.long_rep(i, 2);
    enc.literal(0xC3); // a matched literal after the reps
    const decoded d = decode_items(enc, static_cast<uint32_t>(enc.expected().size()));
    EXPECT_EQ(d.outcome, UNPACK_OK);
    expect_model(d, enc);
}

// Every state and every kind of item, with literals that agree with the
// match byte wholly, partly and not at all.
TEST(Crafted, StatesAndMatchedLiterals)
{
    item_encoder enc(plain.lc, plain.lp, plain.pb);
    const std::vector<uint8_t> bytes = some_bytes(64);
    enc.literals(bytes);
    for (uint32_t round = 0; round < 40; ++round) {
        switch (round % 5) {
        case 0: enc.match(round, 2 + round % 7); break;
        case 1: enc.short_rep(); break;
        case 2: enc.long_rep(round % 4, 3 + round); break;
        case 3: enc.match(40 + round, 20 + 5 * round); break;
        default: break;
        }
        const uint32_t pos = static_cast<uint32_t>(enc.expected().size());
        const uint8_t match_byte = enc.expected()[pos - enc.reps()[0]];
        enc.literal(match_byte);                                    // agrees wholly
        enc.literal(static_cast<uint8_t>(match_byte ^ 0x80));      // differs at once
        enc.literal(static_cast<uint8_t>(round * 37));             // anything
        enc.literal(bytes[round]);
    }
    enc.end_marker();
    const decoded d = decode_items(enc, 0xFFFFFFFF, plain, 8192);
    EXPECT_EQ(d.outcome, UNPACK_OK);
    expect_model(d, enc);
}

// Lengths at every coder boundary and distances from every slot kind,
// including 26 direct bits.
TEST(Crafted, LengthsAndDistancesAtTheirEdges)
{
    const uint32_t lens[] = {2, 9, 10, 17, 18, 273};
    const uint32_t dists[] = {0, 3, 4, 5, 7, 127, 128, 191, 192, 255, 1299, 4096, 65535};
    const std::vector<uint8_t> bytes = some_bytes(70'000);
    item_encoder enc(0, 0, 4);
    enc.literals(bytes);
    for (uint32_t len : lens)
        for (uint32_t dist : dists) {
            enc.match(dist, len);
            enc.long_rep(0, len);
        }
    enc.literals(some_bytes(8));
    const decoded d = decode_items(enc, static_cast<uint32_t>(enc.expected().size()), {0, 0, 4},
                                   200'000);
    EXPECT_EQ(d.outcome, UNPACK_OK);
    expect_model(d, enc);
}

// The widest literal context: lc 8, lp 4, 3,147,574 cells, all of them in
// reach of the right positions and previous bytes.
TEST(Crafted, LargestLiteralContext)
{
    constexpr lzma_settings wide{8, 4, 4};
    item_encoder enc(wide.lc, wide.lp, wide.pb);
    for (uint32_t i = 0; i < 600; ++i)
        enc.literal(static_cast<uint8_t>(255 - i * 7));
    enc.match(0, 5);
    enc.literal(0xFF);
    const decoded d = decode_items(enc, static_cast<uint32_t>(enc.expected().size()), wide);
    EXPECT_EQ(d.outcome, UNPACK_OK);
    EXPECT_EQ(d.cells.size(), 3'147'574u);
    expect_model(d, enc);
}

TEST(Crafted, EndMarkerBeforeTheSizeLeavesTheRestUntouched)
{
    item_encoder enc(plain.lc, plain.lp, plain.pb);
    enc.literals({10, 20, 30, 40, 50});
    enc.end_marker();
    const decoded d = decode_items(enc, 1000, plain, 1000);
    EXPECT_EQ(d.outcome, UNPACK_OK);
    expect_model(d, enc); // covers positions 5..999
}

TEST(Crafted, FailureKeepsCompletedItemsOnly)
{
    item_encoder enc(plain.lc, plain.lp, plain.pb);
    enc.literals({1, 2, 3});
    enc.match(0, 4);
    enc.match(50, 9); // reaches before the first byte
    enc.literals({9, 9});
    const decoded d = decode_items(enc, 100);
    EXPECT_EQ(d.outcome, UNPACK_DATA_ERROR);
    EXPECT_EQ(d.out_pos, 7u);
    EXPECT_EQ(std::vector<uint8_t>(d.room.begin(), d.room.begin() + 8),
              (std::vector<uint8_t>{1, 2, 3, 3, 3, 3, 3, untouched_byte}));
}

TEST(Crafted, SizeZeroDecodesNothing)
{
    item_encoder enc(plain.lc, plain.lp, plain.pb);
    enc.literals({1, 2});
    const std::vector<uint8_t> body = enc.finish();
    const decoded d = decode_core(body, 0, 16, plain);
    EXPECT_EQ(d.outcome, UNPACK_OK);
    EXPECT_EQ(d.out_pos, 0u);
    EXPECT_EQ(d.room[0], untouched_byte);
    EXPECT_EQ(d.cells, std::vector<uint32_t>(cell_count(3, 0), 0x400));
}

// The range decoder starts on five bytes and ignores the first.
TEST(Crafted, RangeDecoderStart)
{
    for (size_t n = 0; n < 5; ++n) {
        const decoded d = decode_core(std::vector<uint8_t>(n, 0), 0, 16, plain);
        EXPECT_EQ(d.outcome, UNPACK_DATA_ERROR) << n << " bytes";
    }
    EXPECT_EQ(decode_core(std::vector<uint8_t>(5, 0), 0, 16, plain).outcome, UNPACK_OK);
    // Five bytes and a literal to decode: the sixth byte is missing.
    EXPECT_EQ(decode_core(std::vector<uint8_t>(5, 0), 1, 16, plain).outcome, UNPACK_DATA_ERROR);

    item_encoder enc(plain.lc, plain.lp, plain.pb);
    enc.literals(some_bytes(50));
    std::vector<uint8_t> body = enc.finish();
    ASSERT_EQ(body[0], 0);
    for (uint8_t first : {0x00, 0x01, 0x80, 0xFF}) {
        body[0] = first;
        const decoded d = decode_core(body, 50, 64, plain);
        EXPECT_EQ(d.outcome, UNPACK_OK) << int(first);
        expect_model(d, enc);
    }
}

// Code at or above range is no error by itself: every decision reads 1.
// Here that is a long rep with rep3 at position 0.
TEST(Crafted, CodeAboveRangeDecodesOnes)
{
    std::vector<uint8_t> body(40, 0xFF);
    body[0] = 0;
    const decoded d = decode_core(body, 100, 100, plain);
    EXPECT_EQ(d.outcome, UNPACK_DATA_ERROR);
    EXPECT_EQ(d.out_pos, 0u);
    // is_match, is_rep, rep_g0, rep_g1, rep_g2 of state 0 each took a 1; the
    // length's choice cells too, since the refusal comes after the length.
    for (uint32_t c : {0u, 192u, 204u, 216u, 228u, 1332u, 1333u})
        EXPECT_EQ(d.cells[c], 0x3E0u) << "cell " << c;
    EXPECT_EQ(d.cells[240], 0x400u) << "rep0_long is not on the path";
}

// The final range test looks at the range and at whether input is left,
// and reads nothing; the same after an end marker as at the declared size.
TEST(Crafted, FinalRangeTestBothWays)
{
    for (bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "after the end marker" : "at the declared size");
        bool seen_low = false;
        bool seen_high = false;
        for (uint32_t n = 1; n < 200 && !(seen_low && seen_high); ++n) {
            item_encoder enc(plain.lc, plain.lp, plain.pb);
            enc.literals(some_bytes(n));
            if (marker)
                enc.end_marker();
            const uint32_t size = marker ? 0xFFFFFFFF : n;
            const std::vector<uint8_t> full = enc.finish();
            const std::vector<uint8_t> exact(full.begin(), full.begin() + enc.bytes_read());
            ASSERT_LE(enc.bytes_read(), full.size());
            std::vector<uint8_t> one_more = exact;
            one_more.push_back(0x3C); // never read
            const bool low = enc.final_range() < (1u << 24);
            const decoded at_end = decode_core(exact, size, n, plain);
            EXPECT_EQ(at_end.outcome, low ? UNPACK_DATA_ERROR : UNPACK_OK) << n << " literals";
            EXPECT_EQ(at_end.out_pos, n);
            EXPECT_EQ(decode_core(one_more, size, n, plain).outcome, UNPACK_OK)
                << n << " literals";
            // One byte fewer: a normalisation or the end test lacks it.
            const std::vector<uint8_t> short_by_one(exact.begin(), exact.end() - 1);
            EXPECT_EQ(decode_core(short_by_one, size, n, plain).outcome, UNPACK_DATA_ERROR);
            (low ? seen_low : seen_high) = true;
        }
        EXPECT_TRUE(seen_low);
        EXPECT_TRUE(seen_high);
    }
}

// A stream that ends on a match at slot base + 16 (direct bits ending in a
// 1, align bits 0), with the size ending the run, flushes the encoder's low
// exactly as that 1 bit left it: the decoder meets code equal to the halved
// range there, which must read 1. Proof that the bit sits on that boundary:
// one less as stream value lowers code by at most one, so only a decision
// with code exactly at its bound can change, and the run then decodes
// base + 15 (direct bits ending in 0, align bits 1111) with every earlier
// bit as before.
TEST(Crafted, DirectBitOnTheBoundaryReadsOne)
{
    for (uint32_t distance : {144u, 4112u, 65552u}) {
        SCOPED_TRACE(distance);
        const std::vector<uint8_t> bytes = some_bytes(distance + 100);
        const auto encode = [&](uint32_t d) {
            item_encoder enc(plain.lc, plain.lp, plain.pb);
            enc.literals(bytes);
            enc.match(d, 7);
            return enc;
        };
        item_encoder at = encode(distance);
        item_encoder below = encode(distance - 1);
        const uint32_t size = static_cast<uint32_t>(at.expected().size());
        const std::vector<uint8_t> body = at.finish();
        const decoded d = decode_core(body, size, size, plain);
        EXPECT_EQ(d.outcome, UNPACK_OK);
        expect_model(d, at);

        const decoded e = decode_core(one_less(body), size, size, plain);
        EXPECT_EQ(e.outcome, UNPACK_OK);
        expect_model(e, below);
        EXPECT_NE(at.expected(), below.expected());
    }
}

// Cut inside the 26 direct bits of the end marker's distance: an error, and
// no distance comes back.
TEST(Crafted, InputEndingInsideTheEndMarker)
{
    item_encoder enc(plain.lc, plain.lp, plain.pb);
    enc.literals(some_bytes(10));
    const size_t before_marker = enc.bytes_read();
    enc.end_marker();
    const std::vector<uint8_t> full = enc.finish();
    for (size_t keep = before_marker; keep < enc.bytes_read(); ++keep) {
        const decoded d = decode_core({full.begin(), full.begin() + keep}, 1000, 1000, plain);
        EXPECT_EQ(d.outcome, UNPACK_DATA_ERROR) << keep;
        EXPECT_EQ(d.out_pos, 10u);
    }
    std::vector<uint8_t> whole(full.begin(), full.begin() + enc.bytes_read());
    whole.push_back(0); // the final range test may want a byte left
    EXPECT_EQ(decode_core(whole, 1000, 1000, plain).outcome, UNPACK_OK);
}

// The room below link_base: with a declared size above it, reaching the room
// fails unless the very next item is the end marker.
TEST(Crafted, RoomRule)
{
    constexpr uint32_t room = 300;
    struct room_case {
        const char* name;
        uint32_t size;
        void (*items)(item_encoder&);
        unpack_outcome outcome;
        uint32_t out_pos;
    };
    const room_case cases[] = {
        {"exactly the room, then the end marker", 0xFFFFFFFF,
         [](item_encoder& e) { e.literals(some_bytes(room)); e.end_marker(); }, UNPACK_OK, room},
        {"room filled by a match, then the end marker", 1'000'000,
         [](item_encoder& e) { e.literals(some_bytes(100)); e.match(99, 200); e.end_marker(); },
         UNPACK_OK, room},
        {"a literal past the room", 0xFFFFFFFF,
         [](item_encoder& e) { e.literals(some_bytes(room + 1)); e.end_marker(); },
         UNPACK_DATA_ERROR, room},
        {"a short rep past the room", 0xFFFFFFFF,
         [](item_encoder& e) { e.literals(some_bytes(room)); e.short_rep(); }, UNPACK_DATA_ERROR,
         room},
        {"a long rep past the room", 0xFFFFFFFF,
         [](item_encoder& e) { e.literals(some_bytes(room)); e.long_rep(0, 2); },
         UNPACK_DATA_ERROR, room},
        {"a match cut at the room", 0xFFFFFFFF,
         [](item_encoder& e) { e.literals(some_bytes(200)); e.match(10, 101); },
         UNPACK_DATA_ERROR, 200},
        {"end marker well before the room", 0xFFFFFFFF,
         [](item_encoder& e) { e.literals(some_bytes(10)); e.end_marker(); }, UNPACK_OK, 10},
        {"declared size equal to the room, no marker", room,
         [](item_encoder& e) { e.literals(some_bytes(room)); }, UNPACK_OK, room},
        {"declared size within the room cuts a match", room,
         [](item_encoder& e) { e.literals(some_bytes(200)); e.match(10, 150); }, UNPACK_OK, room},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        item_encoder enc(plain.lc, plain.lp, plain.pb);
        c.items(enc);
        const decoded d = decode_items(enc, c.size, plain, room);
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(d.out_pos, c.out_pos);
        EXPECT_TRUE(std::equal(d.room.begin(), d.room.begin() + d.out_pos,
                               enc.expected().begin()));
    }
}
