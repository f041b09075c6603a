/*
 * Wraps liblzma for the LZMA-alone format in both directions. Packing runs the raw LZMA1 encoder
 * in a single call behind a hand-made 13-byte header of properties byte, dictionary size and
 * unpacked size. Checking hands a finished stream, header included, to liblzma's own decoder and
 * counts the bytes that come out. Both turn liblzma's return codes into text through the same
 * helper.
 */
#include "pack.hpp"

#include <lzma.h>

#include <algorithm>
#include <array>

namespace selvark {
namespace {

// Least significant byte first: 0x1234 with bytes = 4 gives 34 12 00 00. Bits above the given
// width are dropped.
void put_le(Bytes& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string lzma_message(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_OPTIONS_ERROR: return "unsupported stream properties";
    case LZMA_FORMAT_ERROR: return "not an LZMA-alone stream";
    case LZMA_DATA_ERROR: return "damaged stream data";
    case LZMA_BUF_ERROR: return "stream ends early";
    default: return "liblzma error " + std::to_string(static_cast<int>(ret));
    }
}

}  // namespace

std::optional<Bytes> pack_kernel(const Bytes& kernel, LzmaProperties props, std::string* error)
{
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) {
        *error = "liblzma has no preset 9e";
        return std::nullopt;
    }
    // The loader decodes without a window, so a dictionary as large as the
    // kernel costs nothing and only helps the ratio.
    options.dict_size = std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<std::uint32_t>(kernel.size()));
    options.lc = props.lc;
    options.lp = props.lp;
    options.pb = props.pb;
    options.ext_flags = 0;  // no end marker: the header gives the size

    // The raw encoder for plain LZMA1 would finish with an end marker; the EXT variant obeys
    // ext_flags instead.
    const std::array<lzma_filter, 2> filters{{{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}}};
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_encoder(&strm, filters.data());
    if (ret != LZMA_OK) {
        *error = "cannot pack with lc " + std::to_string(props.lc) + ", lp " + std::to_string(props.lp) + ", pb " +
                 std::to_string(props.pb) + ": " + lzma_message(ret) + " (liblzma needs lc + lp <= 4, pb <= 4)";
        return std::nullopt;
    }

    Bytes stream;
    // The defaults lc 1, lp 2, pb 2 give (2 * 5 + 2) * 9 + 1 = 109.
    stream.push_back(static_cast<std::uint8_t>((props.pb * 5 + props.lp) * 9 + props.lc));
    put_le(stream, options.dict_size, 4);
    put_le(stream, kernel.size(), 8);

    const std::size_t header = stream.size();
    // A single lzma_code call has to take the whole kernel, so the buffer allows for data that
    // grows; the unused tail is cut off at the end.
    stream.resize(header + kernel.size() + kernel.size() / 2 + 65536);
    strm.next_in = kernel.data();
    strm.avail_in = kernel.size();
    strm.next_out = stream.data() + header;
    strm.avail_out = stream.size() - header;
    ret = lzma_code(&strm, LZMA_FINISH);
    const std::size_t produced = strm.total_out;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) {
        *error = "packing failed: " + lzma_message(ret);
        return std::nullopt;
    }
    stream.resize(header + produced);
    return stream;
}

StreamCheck check_stream(const Bytes& stream, std::uint64_t limit)
{
    StreamCheck result;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_alone_decoder(&strm, UINT64_MAX);
    if (ret != LZMA_OK) {
        result.error = lzma_message(ret);
        return result;
    }
    std::array<std::uint8_t, 1 << 16> sink;
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    // All input is offered at once and the sink is overwritten each round. When a truncated stream
    // makes no more progress, liblzma returns LZMA_BUF_ERROR, which ends the loop. The count can
    // pass limit by at most one sink, 65536 bytes.
    do {
        strm.next_out = sink.data();
        strm.avail_out = sink.size();
        ret = lzma_code(&strm, LZMA_FINISH);
        result.unpacked = strm.total_out;
        if (result.unpacked > limit)
            break;
    } while (ret == LZMA_OK);
    lzma_end(&strm);
    if (result.unpacked > limit)
        result.error = "unpacks to more than " + std::to_string(limit) + " bytes";
    else if (ret != LZMA_STREAM_END)
        result.error = lzma_message(ret);
    else
        result.decodes = true;
    return result;
}

}  // namespace selvark
