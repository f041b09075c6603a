/*
 * Runs the decoder between memory fences and makes the payloads for the tests. decode_stream
 * splits the header and passes the rest to decode_core, which sets up the buffers, decodes once,
 * checks the guards and only then strips them from the result. The random and text payloads depend
 * only on length and seed, so a failing case can be repeated.
 */
#include "support.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace {
constexpr uint32_t guard_bytes = 64;
constexpr uint8_t guard_byte = 0xE7;
constexpr uint32_t guard_cell = 0xDEADBEEF;

// data placed so that its last byte is the last readable one.
class fenced_input {
public:
    // The size is rounded up to whole pages and one closed page is added. With 4096-byte pages,
    // 5000 bytes map 12288 and begin at offset 3192, ending where the closed page starts. Empty
    // data begins on the closed page itself.
    explicit fenced_input(const std::vector<uint8_t>& data)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (data.size() + page - 1) / page * page + page;
        base_ = static_cast<uint8_t*>(
            mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED)
            throw std::runtime_error("mmap");
        // A read past the data now faults at once instead of returning a stray byte.
        mprotect(base_ + span_ - page, page, PROT_NONE);
        begin_ = base_ + span_ - page - data.size();
        if (!data.empty())
            std::memcpy(begin_, data.data(), data.size());
    }
    ~fenced_input() { munmap(base_, span_); }
    // A copy would unmap the same pages a second time.
    fenced_input(const fenced_input&) = delete;
    fenced_input& operator=(const fenced_input&) = delete;
    const uint8_t* begin() const { return begin_; }

private:
    uint8_t* base_;
    size_t span_;
    uint8_t* begin_;
};
} // namespace

decoded decode_core(const std::vector<uint8_t>& data, uint32_t size, uint32_t room,
                    lzma_settings s)
{
    const fenced_input input(data);
    // Room and guards get different fill values, so a test can tell an unwritten byte in the room
    // from an intact guard.
    std::vector<uint8_t> out(guard_bytes + room + guard_bytes, guard_byte);
    std::fill_n(out.begin() + guard_bytes, room, untouched_byte);
    const uint32_t n = cell_count(s.lc, s.lp);
    std::vector<uint32_t> cells(n + 16, guard_cell);
    fill_cells(cells.data(), n);

    decoded result{};
    result.outcome = lzma_decode(input.begin(), input.begin() + data.size(),
                                 out.data() + guard_bytes, size, room, cells.data(), s.lc, s.lp,
                                 s.pb, result.out_pos);

    for (uint32_t i = 0; i < guard_bytes; ++i) {
        EXPECT_EQ(out[i], guard_byte) << "written before the output at -" << guard_bytes - i;
        EXPECT_EQ(out[guard_bytes + room + i], guard_byte) << "written past the room at +" << i;
    }
    for (uint32_t i = n; i < n + 16; ++i)
        EXPECT_EQ(cells[i], guard_cell) << "cell " << i << " lies past the cell area";
    // Callers compare the first out_pos bytes of room, so a larger value would take them past its
    // end.
    EXPECT_LE(result.out_pos, room);
    result.room.assign(out.begin() + guard_bytes, out.begin() + guard_bytes + room);
    // Has to follow the guard check, since it drops the 16 guard cells.
    cells.resize(n);
    result.cells = std::move(cells);
    return result;
}

decoded decode_stream(const std::vector<uint8_t>& stream, uint32_t room)
{
    // The reads at offsets 0 and 5 to 8 and the cut at 13 rely on this length.
    if (stream.size() < 13)
        throw std::invalid_argument("stream shorter than its header");
    const uint32_t props = stream[0];
    const lzma_settings s{props % 9, props / 9 % 5, props / 45};
    // Only the low four of the eight size bytes are used, so an unknown size arrives as
    // 0xFFFFFFFF.
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= static_cast<uint32_t>(stream[5 + i]) << (8 * i);
    return decode_core(std::vector<uint8_t>(stream.begin() + 13, stream.end()), size, room, s);
}


std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    // The standard fixes this generator's output, so a seed gives the same bytes with any library.
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

std::vector<uint8_t> text_bytes(size_t n, uint32_t seed)
{
    static const char* const words[] = {
        "the ", "kernel ", "loader ", "unpacks ", "stream ", "into ", "memory ", "and ",
        "jumps ", "to ", "its ", "entry ", "point ", "after ", "the ", "caches ", "are ",
        "clean.\n", "Each ", "byte ", "matters; ", "a ", "match ", "repeats ", "text ",
    };
    std::mt19937 gen(seed);
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const char* w = words[gen() % std::size(words)];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    // The last word may overshoot n and is cut here.
    v.resize(n);
    return v;
}

std::vector<uint8_t> mips_binary()
{
    std::ifstream f("/usr/mipsel-linux-gnu/lib/libc.so.6", std::ios::binary);
    if (!f)
        throw std::runtime_error("the cross toolchain's libc.so.6 is missing");
    // The iterators do not convert to uint8_t, so the braces select the range constructor, not a
    // two-element list.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
