#include "streams.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

namespace selvark::test {

std::vector<std::uint8_t> alone_stream(const std::vector<std::uint8_t>& data, std::uint32_t preset)
{
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, preset);
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
    std::vector<std::uint8_t> out(data.size() + data.size() / 2 + 4096);
    s.next_in = data.data();
    s.avail_in = data.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

}  // namespace selvark::test
