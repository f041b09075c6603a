// libFuzzer target over the decoding core, checked against liblzma. The
// input is a stream as the loader sees it: a 13-byte header (properties
// byte, declared size from bytes 5..8) and the range-coded data. The output
// room is bounded, so every run ends quickly; the sanitizers catch any
// access outside the exactly-sized buffers.
//
// Where liblzma can decode the stream (lc + lp <= 4) it decodes the same
// data as raw LZMA1 of unknown size, so that neither a size it would hold
// the end marker to nor the header's dictionary size plays a part: its
// dictionary is larger than the room, its first byte is set to 0 (liblzma
// refuses any other; the core never looks at it), and it writes at most
// lim + 1 bytes, lim = min(declared size, room). It stops at an end marker
// (cleanly if it then has the byte for the last normalisation, as the
// core's final range test asks, and its code is 0, which the core does not
// ask), at a damaged item, where the input runs out, or with its output
// full; bytes after the end marker it leaves, as the core does. With P and
// Q the bytes that the core and liblzma wrote:
// 1. P <= Q, and the first P bytes are the same.
// 2. Where the core stops short (P < lim, or OK with P below the declared
//    size: an end marker at the room), liblzma stops too: Q = P. The one
//    exception is the room: with a declared size above it, an item that
//    would pass the room is refused whole, so the core fails within 273
//    bytes of the room where liblzma writes past it.
// 3. liblzma ending cleanly at Q <= lim: the core ends there too, with OK.
// 4. liblzma running out of input at Q < lim: the core fails there too.
// liblzma goes on past the declared size, where the core reads nothing more
// (an end marker there is never read), and the core answers OK after an
// end marker whose final code liblzma refuses.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lzma_decode.hpp"

namespace {
constexpr uint32_t room = 1u << 14;
constexpr uint32_t max_item = 273;

struct properties {
    uint32_t lc, lp, pb;
};

// Most inputs get lc + lp <= 4: liblzma can check those, and their cells are
// few. A properties byte of 240 or more takes any of the 225 splits from
// byte 1 instead (the dictionary size, which the core ignores).
properties split(const uint8_t* header)
{
    const bool any = header[0] >= 240;
    const uint32_t props = (any ? header[1] : header[0]) % 225;
    properties p{props % 9, props / 9 % 5, props / 45};
    if (!any && p.lc + p.lp > 4)
        p.lc %= 5 - p.lp;
    return p;
}

// Kept apart from the coverage instrumentation: these loops teach the fuzzer
// nothing and, instrumented, took most of a run's time.
[[clang::no_sanitize("coverage"), gnu::noinline]] void fill(uint32_t* cells, uint32_t n)
{
    fill_cells(cells, n);
}

// Under the adaptation a cell never leaves 31..2017.
[[clang::no_sanitize("coverage"), gnu::noinline]] bool cells_in_range(const uint32_t* cells,
                                                                     uint32_t n)
{
    for (uint32_t k = 0; k < n; ++k)
        if (cells[k] < 31 || cells[k] > 2017)
            return false;
    return true;
}

struct reference {
    lzma_ret ret;
    uint32_t out_pos;
};

reference liblzma_decode(const uint8_t* in, size_t in_size, properties p, uint8_t* out,
                         uint32_t out_size)
{
    // Kept from run to run, so that liblzma reuses its buffers.
    static lzma_stream strm = LZMA_STREAM_INIT;
    lzma_options_lzma opt{};
    opt.dict_size = 2 * room;
    opt.lc = p.lc;
    opt.lp = p.lp;
    opt.pb = p.pb;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK)
        std::abort();
    strm.next_in = in;
    strm.avail_in = in_size;
    strm.next_out = out;
    strm.avail_out = out_size;
    lzma_ret ret;
    do
        ret = lzma_code(&strm, LZMA_FINISH);
    while (ret == LZMA_OK);
    return {ret, out_size - static_cast<uint32_t>(strm.avail_out)};
}

[[noreturn]] void mismatch(const char* what, unpack_outcome outcome, uint32_t out_pos,
                           reference ref)
{
    std::fprintf(stderr, "mismatch: %s (core: %s at %u; liblzma: %d at %u)\n", what,
                 outcome == UNPACK_OK ? "OK" : "data error", out_pos, ref.ret, ref.out_pos);
    std::abort();
}

void compare(const uint8_t* in, size_t in_size, properties p, uint32_t declared,
             const uint8_t* out, unpack_outcome outcome, uint32_t out_pos)
{
    const uint32_t lim = declared < room ? declared : room;
    const std::unique_ptr<uint8_t[]> data(new uint8_t[in_size]);
    std::copy(in, in + in_size, data.get());
    if (in_size != 0)
        data[0] = 0;
    const std::unique_ptr<uint8_t[]> ref_out(new uint8_t[lim + 1]);
    const reference ref = liblzma_decode(data.get(), in_size, p, ref_out.get(), lim + 1);

    if (out_pos > ref.out_pos || !std::equal(out, out + out_pos, ref_out.get()))
        mismatch("the core wrote bytes liblzma did not", outcome, out_pos, ref);
    // An item that would pass the room is refused whole; it writes 273 bytes at most.
    const bool room_refusal = declared > room && ref.out_pos > room &&
                              outcome == UNPACK_DATA_ERROR && out_pos + max_item > room;
    const bool stopped_early = out_pos < lim || (outcome == UNPACK_OK && out_pos < declared);
    if (stopped_early && ref.out_pos != out_pos && !room_refusal)
        mismatch("the core stopped where liblzma went on", outcome, out_pos, ref);
    if (ref.ret == LZMA_STREAM_END && ref.out_pos <= lim &&
        (outcome != UNPACK_OK || out_pos != ref.out_pos))
        mismatch("liblzma ended cleanly where the core did not", outcome, out_pos, ref);
    if (ref.ret == LZMA_BUF_ERROR && ref.out_pos < lim && outcome == UNPACK_OK)
        mismatch("liblzma ran out of input where the core did not", outcome, out_pos, ref);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 13)
        return 0;
    const properties p = split(data);
    const uint32_t declared = data[5] | data[6] << 8 | data[7] << 16 | uint32_t(data[8]) << 24;

    // Copies so that the buffers end exactly where the decoder may go.
    const size_t in_size = size - 13;
    const std::unique_ptr<uint8_t[]> in(new uint8_t[in_size]);
    std::copy(data + 13, data + size, in.get());
    const std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    const uint32_t n = cell_count(p.lc, p.lp);
    const std::unique_ptr<uint32_t[]> cells(new uint32_t[n]);
    fill(cells.get(), n);

    uint32_t out_pos = 0;
    const unpack_outcome outcome = lzma_decode(in.get(), in.get() + in_size, out.get(), declared,
                                               room, cells.get(), p.lc, p.lp, p.pb, out_pos);
    if (outcome != UNPACK_OK && outcome != UNPACK_DATA_ERROR)
        std::abort();
    if (out_pos > room || (outcome == UNPACK_OK && out_pos > declared))
        std::abort();
    if (!cells_in_range(cells.get(), n))
        std::abort(); // adaptation is broken
    if (p.lc + p.lp <= 4)
        compare(in.get(), in_size, p, declared, out.get(), outcome, out_pos);
    return 0;
}
