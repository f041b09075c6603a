// libFuzzer target over the decoding core. The input is a stream as the
// loader sees it: a 13-byte header (properties byte folded into range,
// declared size from bytes 5..8) and the range-coded data. The output room
// is bounded, so every run ends quickly; the sanitizers catch any access
// outside the exactly-sized buffers.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lzma_decode.hpp"

namespace {
constexpr uint32_t room = 1u << 14;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 13)
        return 0;
    const uint32_t props = data[0] % 225;
    const uint32_t lc = props % 9;
    const uint32_t lp = props / 9 % 5;
    const uint32_t pb = props / 45;
    const uint32_t declared = data[5] | data[6] << 8 | data[7] << 16 | uint32_t(data[8]) << 24;

    // Copies so that the buffers end exactly where the decoder may go.
    const std::unique_ptr<uint8_t[]> in(new uint8_t[size - 13]);
    std::copy(data + 13, data + size, in.get());
    const std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    const uint32_t n = cell_count(lc, lp);
    const std::unique_ptr<uint32_t[]> cells(new uint32_t[n]);
    fill_cells(cells.get(), n);

    uint32_t out_pos = 0;
    const unpack_outcome outcome = lzma_decode(in.get(), in.get() + (size - 13), out.get(),
                                               declared, room, cells.get(), lc, lp, pb, out_pos);
    if (outcome != UNPACK_OK && outcome != UNPACK_DATA_ERROR)
        std::abort();
    if (out_pos > room || (outcome == UNPACK_OK && out_pos > declared))
        std::abort();
    for (uint32_t k = 0; k < n; ++k)
        if (cells[k] < 31 || cells[k] > 2017)
            std::abort(); // a cell left its range: adaptation is broken
    return 0;
}
