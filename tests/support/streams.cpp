/*
 * Builds LZMA-alone streams in memory. For an unknown size liblzma writes header and body itself;
 * for a known size its raw encoder gives only the body, and the header made here goes in front.
 */
#include "streams.hpp"

#include <lzma.h>

#include <stdexcept>
#include <string>

namespace selvark::test {
namespace {
std::vector<uint8_t> run(lzma_stream& strm, const std::vector<uint8_t>& data)
{
    // One lzma_code call must finish the stream, so the buffer leaves room for data that grows:
    // 1000 bytes get 5596.
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    if (ret != LZMA_STREAM_END)
        throw std::runtime_error("liblzma failed: " + std::to_string(ret));
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}
} // namespace

std::vector<uint8_t> pack(const std::vector<uint8_t>& data, lzma_settings s, framing kind, uint32_t preset)
{
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, preset))
        throw std::runtime_error("preset");
    // These replace the preset's values, so the preset decides only the other encoder options.
    opt.lc = s.lc;
    opt.lp = s.lp;
    opt.pb = s.pb;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (kind == framing::unknown_size_marker) {
        if (lzma_alone_encoder(&strm, &opt) != LZMA_OK)
            throw std::runtime_error("alone encoder");
        return run(strm, data);
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    opt.ext_flags = kind == framing::known_size_with_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    // The encoder is told the exact input length, the same number the header carries.
    lzma_set_ext_size(opt, data.size());
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK)
        throw std::runtime_error("raw encoder");
    std::vector<uint8_t> stream = header(s, data.size());
    const std::vector<uint8_t> body = run(strm, data);
    stream.insert(stream.end(), body.begin(), body.end());
    return stream;
}

std::vector<uint8_t> header(uint8_t properties, uint64_t size)
{
    std::vector<uint8_t> h{properties, 0, 0, 0x80, 0};
    // Least significant byte first: 258 gives 2, 1, then six zeros.
    for (int i = 0; i < 8; ++i)
        h.push_back(static_cast<uint8_t>(size >> (8 * i)));
    return h;
}

std::vector<uint8_t> header(lzma_settings s, uint64_t size)
{
    // Settings 3, 0, 2 give 3 + 0 + 90 = 93.
    return header(static_cast<uint8_t>(s.lc + 9 * s.lp + 45 * s.pb), size);
}

}  // namespace selvark::test
