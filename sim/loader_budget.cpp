#include "loader_budget.hpp"

#include "cell_map.hpp"
#include "pack.hpp"

#include <algorithm>
#include <string_view>

namespace selvark::sim {
namespace {

// Instructions per unit of work, from exact counts on this board (the
// loader's code as built, streams written item by item) rounded up with
// room to spare. The decoder's slowest items per unpacked byte are two-byte
// matches at the farthest distance the room allows (2 choice, 4 length, 6
// slot, 19 direct and 4 align decisions for two bytes): 288 instructions a
// byte. Others measured: matched literals 226, plain literals 190, two-byte
// rep3 matches 107, short reps 80, long matches under 40.
constexpr std::uint64_t per_unpacked_byte = 320;
// Refilling the range takes one stream byte, so the stream's length bounds
// the refills however improbable its decisions are (each about 4).
constexpr std::uint64_t per_packed_byte = 8;
// Setting the probability cells: 6 a cell.
constexpr std::uint64_t per_cell = 8;
// Start-up copies the image and its reserve (1.75 a byte), writes the copy
// back (0.19 a byte) and clears the zeroed area (1.25 a byte).
constexpr std::uint64_t per_copied_byte = 3;
// The write-back of the unpacked bytes: 4 a 32-byte line.
constexpr std::uint64_t per_written_back_byte = 1;
// The console prints each message of the literal pool at most once, plus a
// number's digits: under 40 a character, plus a 4-instruction poll of the
// line status before the byte and until it has gone.
constexpr std::uint64_t console_digits = 64;
constexpr std::uint64_t per_console_char = 128;
constexpr std::uint64_t per_poll = 4;
constexpr std::uint64_t polls_per_idle_char = 2;
// Calls, the header, the first item and the one that ends the stream.
constexpr std::uint64_t fixed = 20'000;

// The loader's memory map as its link laid it out.
struct LoaderMap {
    std::uint32_t link_base, copy_limit, bss_base, bss_limit, packed_start, packed_end, kernel_load_area,
        pool_start, pool_end;
};

std::optional<LoaderMap> loader_map(const elf::File& link)
{
    bool complete = true;
    const auto symbol = [&](std::string_view name) {
        const auto value = link.symbol_value(name);
        complete = complete && value;
        return value.value_or(0);
    };
    // Braced initialisation reads the symbols in order.
    const LoaderMap m{symbol("link_base"),    symbol("copy_limit"),       symbol("bss_base"),
                      symbol("bss_limit"),    symbol("packed_start"),     symbol("packed_end"),
                      symbol("kernel_load_area"), symbol("literal_pool_start"), symbol("literal_pool_end")};
    if (!complete || m.copy_limit < m.link_base || m.bss_limit < m.bss_base || m.packed_end < m.packed_start ||
        m.packed_start < m.link_base || m.link_base < m.kernel_load_area || m.pool_end < m.pool_start)
        return std::nullopt;
    return m;
}

struct Header {
    std::uint64_t unpacked; // what the decoder may write: the declared size, at most the room
    std::uint64_t cells;
};

// What the stream's header asks of the decoder; without a header in RAM, the
// most it could ask.
Header read_header(const Board& board, std::uint64_t address, std::uint32_t room)
{
    const std::uint64_t ram_end = std::uint64_t{ram_base} + board.ram_size();
    if (address < ram_base || address + stream_header_size > ram_end)
        return {room, cell_count(8, 4)};
    const auto header = board.ram(static_cast<std::uint32_t>(address), stream_header_size);
    // The loader takes the low 32 bits of the size.
    const auto declared = static_cast<std::uint32_t>(header_unpacked_size(header.first<stream_header_size>()));
    const auto props = split_properties(header[0]);
    // Properties the loader refuses stop it before the cells.
    return {std::min(declared, room), props ? cell_count(props->lc, props->lp) : 0};
}

} // namespace

std::optional<std::uint64_t> loader_budget(const Board& board, const BootedImage& image, unsigned uart_busy_polls)
{
    const auto map = loader_map(image.link);
    if (!map)
        return std::nullopt;
    const Header header = read_header(board, std::uint64_t{image.load_address} + (map->packed_start - map->link_base),
                                      map->link_base - map->kernel_load_area);
    const std::uint64_t copied = std::uint64_t{map->copy_limit - map->link_base} + (map->bss_limit - map->bss_base);
    const std::uint64_t console_chars = map->pool_end - map->pool_start + console_digits;
    const std::uint64_t polls = std::uint64_t{uart_busy_polls} + polls_per_idle_char;
    return fixed + per_copied_byte * copied + per_cell * header.cells +
           (per_unpacked_byte + per_written_back_byte) * header.unpacked +
           per_packed_byte * (map->packed_end - map->packed_start) +
           console_chars * (per_console_char + per_poll * polls);
}

} // namespace selvark::sim
