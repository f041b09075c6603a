/*
 * Prepares a board to run a loader image: reads the image and the loader's linked ELF, hooks the
 * loader's code, puts the image in RAM and enters it. The linked ELF supplies the symbols that say
 * where the code is linked and where it ends. An in-place boot puts the raw bytes at link_base,
 * while a normal boot loads the ELF's segments at their own addresses. Failures to read or parse a
 * file, and to load the image, surface as Error, mostly with the path in front.
 */
#include "board.hpp"

#include "file_io.hpp"

#include <algorithm>
#include <optional>

namespace selvark::sim {
namespace {

bool looks_like_elf(std::span<const std::uint8_t> bytes)
{
    static constexpr std::array<std::uint8_t, 4> magic{0x7F, 'E', 'L', 'F'};
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

elf::File read_mips_elf(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    try {
        elf::File file = elf::File::parse(bytes);
        if (file.header().machine != elf::em_mips)
            throw Error(path.string() + ": not a MIPS ELF file (machine " + std::to_string(file.header().machine) +
                        ")");
        return file;
    } catch (const elf::Error& e) {
        throw Error(path.string() + ": " + e.what());
    }
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path)
{
    try {
        return read_file(path);
    } catch (const std::runtime_error& e) {
        throw Error(e.what());
    }
}

} // namespace

BootedImage boot_image(Board& board, const ImageBoot& boot)
{
    const auto image_bytes = read_bytes(boot.image);
    std::optional<elf::File> image;
    // Only an in-place boot can do without an ELF, because link_base then serves as both load
    // address and entry.
    if (looks_like_elf(image_bytes))
        image = read_mips_elf(boot.image, image_bytes);
    else if (!boot.in_place)
        throw Error(boot.image.string() + ": not an ELF file (give --in-place for a raw image)");

    const std::filesystem::path link_path =
        boot.link_elf.value_or(boot.image.parent_path() / "loader-link.elf");
    elf::File link = read_mips_elf(link_path, read_bytes(link_path));
    board.set_symbols(link);
    const auto symbol = [&](std::string_view name) {
        if (const auto value = link.symbol_value(name))
            return *value;
        throw Error(link_path.string() + ": no symbol " + std::string(name));
    };
    const std::uint32_t link_base = symbol("link_base");
    const std::uint32_t code_end = symbol("literal_pool_start");
    if (code_end < link_base)
        throw Error(link_path.string() + ": literal_pool_start lies below link_base");

    // The raw image: the whole file for an in-place boot of loader.bin, or
    // the image file's segment that the firmware enters.
    std::vector<std::uint8_t> raw = image_bytes;
    std::uint32_t load_address = link_base;
    std::uint32_t entry = link_base;
    if (image) {
        const std::uint32_t elf_entry = image->header().entry;
        const auto& segments = image->segments();
        const auto segment = std::find_if(segments.begin(), segments.end(), [&](const elf::ProgramHeader& p) {
            // Subtracting after the lower-bound check avoids an overflow in vaddr + filesz. The
            // test uses filesz, so an entry in the zero-filled tail does not count: with vaddr
            // 0x80010000 and filesz 0x400, entry 0x80010400 is refused.
            return p.type == elf::pt_load && elf_entry >= p.vaddr && elf_entry - p.vaddr < p.filesz;
        });
        if (segment == segments.end())
            throw Error(boot.image.string() + ": no loadable segment holds the entry point " + hex(elf_entry));
        const auto bytes = image->contents(*segment);
        raw.assign(bytes.begin(), bytes.end());
        // An in-place boot of an ELF keeps link_base for both, and takes only this segment's bytes
        // from the file.
        if (!boot.in_place) {
            load_address = segment->vaddr;
            entry = elf_entry;
        }
    }
    if (raw.empty())
        throw Error(boot.image.string() + ": the image is empty");

    // An image shorter than the linked code would make first() overrun, hence the minimum.
    const std::size_t code_size = std::min<std::size_t>(code_end - link_base, raw.size());
    const std::array<std::uint32_t, 2> places{link_base, load_address};
    const auto code = std::span(raw).first(code_size);
    // The code can run at its load address and at link_base. When they are the same, one place is
    // passed, so that it is not listed twice.
    const auto where = std::span(places).first(load_address == link_base ? 1 : 2);
    board.hook_cache_ops(code, where);
    board.hook_cp0_writes(code, where);
    try {
        // As the firmware does it: every loadable segment, zero-filled.
        if (image && !boot.in_place)
            board.load_elf(*image);
        else
            board.load(load_address, raw);
    } catch (const Error& e) {
        throw Error(boot.image.string() + ": " + e.what());
    }
    board.enter(entry, boot.entry);
    return {std::move(link), load_address};
}

} // namespace selvark::sim
