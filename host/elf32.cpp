/*
 * Decodes ELF32 bytes into plain structs and refuses malformed input before anything relies on it.
 * parse takes the header first, then program headers, sections, section names and the first symbol
 * table, because later stages use offsets, counts or indexes that earlier ones read. slice does
 * the bounds check for tables and contents, Record then reads fields unchecked inside a range
 * already cut to size, and string_at resolves names. After parse returns, the lookups and contents
 * work on the File's own copy of the bytes.
 */
#include "elf32.hpp"

#include "file_io.hpp"

#include <algorithm>
#include <cstring>

namespace selvark::elf {
namespace {

constexpr std::array<std::uint8_t, 4> magic{0x7F, 'E', 'L', 'F'};
constexpr std::uint8_t class_32 = 1;
constexpr std::uint8_t data_lsb = 1;

// Little-endian fields at fixed offsets inside one checked record.
class Record {
public:
    Record(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // The bytes widen to int before the shift, so the high byte survives: 0x34 then 0x12 gives
    // 0x1234.
    std::uint16_t half(std::size_t at) const { return static_cast<std::uint16_t>(bytes_[at] | bytes_[at + 1] << 8); }
    std::uint32_t word(std::size_t at) const
    {
        // Each byte is made unsigned 32-bit before it moves; as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        return static_cast<std::uint32_t>(bytes_[at]) | static_cast<std::uint32_t>(bytes_[at + 1]) << 8 |
               static_cast<std::uint32_t>(bytes_[at + 2]) << 16 | static_cast<std::uint32_t>(bytes_[at + 3]) << 24;
    }
    std::uint8_t byte(std::size_t at) const { return bytes_[at]; }

private:
    std::span<const std::uint8_t> bytes_;
};

// The range [offset, offset + size) of the file, or an Error naming what.
std::span<const std::uint8_t> slice(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t size,
                                    const std::string& what)
{
    // Written as a subtraction so that offset + size is never formed and can't wrap; the first
    // test keeps the subtraction from going below zero. In a file of 100 bytes, offset 96 with
    // size 8 fails because 8 > 4, while offset 100 with size 0 passes as an empty range.
    if (offset > file.size() || size > file.size() - offset)
        throw Error(what + " (offset " + std::to_string(offset) + ", " + std::to_string(size) +
                    " bytes) lies outside the file of " + std::to_string(file.size()) + " bytes");
    return file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

// A NUL-terminated name inside a string table.
std::string string_at(std::span<const std::uint8_t> table, std::uint32_t offset, const std::string& what)
{
    // Even an unnamed entry needs a valid offset, so an empty string table fails here for offset
    // 0. The test also keeps the subspan below within the table.
    if (offset >= table.size())
        throw Error(what + ": name offset " + std::to_string(offset) + " is outside its string table of " +
                    std::to_string(table.size()) + " bytes");
    const auto rest = table.subspan(offset);
    const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (nul == rest.end())
        throw Error(what + ": name at offset " + std::to_string(offset) + " runs past the end of its string table");
    return std::string(rest.begin(), nul);
}

Header parse_header(std::span<const std::uint8_t> file)
{
    // Must come before any byte is looked at: the magic, the class and the fields up to offset 51
    // are all read without further checks.
    if (file.size() < header_size)
        throw Error("file of " + std::to_string(file.size()) + " bytes is too short for an ELF header");
    if (!std::equal(magic.begin(), magic.end(), file.begin()))
        throw Error("not an ELF file (bad magic)");
    if (file[4] != class_32)
        throw Error("not a 32-bit ELF file (class " + std::to_string(file[4]) + ")");
    if (file[5] != data_lsb)
        throw Error("not a little-endian ELF file (data encoding " + std::to_string(file[5]) + ")");
    const Record r(file);
    Header h;
    std::copy_n(file.begin(), h.ident.size(), h.ident.begin());
    h.type = r.half(16);
    h.machine = r.half(18);
    h.version = r.word(20);
    h.entry = r.word(24);
    h.phoff = r.word(28);
    h.shoff = r.word(32);
    h.flags = r.word(36);
    h.ehsize = r.half(40);
    h.phentsize = r.half(42);
    h.phnum = r.half(44);
    h.shentsize = r.half(46);
    h.shnum = r.half(48);
    h.shstrndx = r.half(50);
    // The entry size matters only when there are entries, so a file with no program headers may
    // hold any value here. The fixed size lets parse step through the table by
    // program_header_size.
    if (h.phnum != 0 && h.phentsize != program_header_size)
        throw Error("program header entry size " + std::to_string(h.phentsize) + " is not " +
                    std::to_string(program_header_size));
    if (h.shnum != 0 && h.shentsize != section_header_size)
        throw Error("section header entry size " + std::to_string(h.shentsize) + " is not " +
                    std::to_string(section_header_size));
    // parse indexes the sections with shstrndx directly and depends on this test.
    if (h.shnum != 0 && h.shstrndx >= h.shnum)
        throw Error("section name table index " + std::to_string(h.shstrndx) + " is not below the " +
                    std::to_string(h.shnum) + " sections");
    return h;
}

} // namespace

File File::parse(std::span<const std::uint8_t> bytes)
{
    File f;
    f.bytes_.assign(bytes.begin(), bytes.end());
    // Everything below reads the copy, not the caller's buffer, which may go away once parse
    // returns.
    const std::span<const std::uint8_t> file = f.bytes_;
    f.header_ = parse_header(file);
    const Header& h = f.header_;

    // The offset is checked even when the count is 0, so a phoff beyond the end of the file is
    // refused with no segments at all.
    const auto phdrs = slice(file, h.phoff, std::uint64_t{h.phnum} * program_header_size, "program header table");
    for (std::size_t i = 0; i < h.phnum; ++i) {
        const Record r(phdrs.subspan(i * program_header_size, program_header_size));
        ProgramHeader p{r.word(0), r.word(4), r.word(8), r.word(12), r.word(16), r.word(20), r.word(24), r.word(28)};
        // Called only for its check; the range is dropped. contents later cuts the same range
        // without testing it again.
        slice(file, p.offset, p.filesz, "segment " + std::to_string(i));
        f.segments_.push_back(p);
    }

    const auto shdrs = slice(file, h.shoff, std::uint64_t{h.shnum} * section_header_size, "section header table");
    for (std::size_t i = 0; i < h.shnum; ++i) {
        const Record r(shdrs.subspan(i * section_header_size, section_header_size));
        Section s;
        s.name_offset = r.word(0);
        s.type = r.word(4);
        s.flags = r.word(8);
        s.addr = r.word(12);
        s.offset = r.word(16);
        s.size = r.word(20);
        s.link = r.word(24);
        s.info = r.word(28);
        s.addralign = r.word(32);
        s.entsize = r.word(36);
        // A NOBITS section takes no room in the file, so its offset and size may legitimately
        // reach past the end.
        if (s.type != sht_nobits)
            slice(file, s.offset, s.size, "section " + std::to_string(i));
        f.sections_.push_back(s);
    }
    // Names need a second pass, since the string table is itself a section and may come after the
    // ones it names.
    if (!f.sections_.empty()) {
        const Section& names = f.sections_[h.shstrndx];
        if (names.type != sht_strtab)
            throw Error("section name table (section " + std::to_string(h.shstrndx) + ") is not a string table");
        const auto table = f.contents(names);
        for (std::size_t i = 0; i < f.sections_.size(); ++i)
            f.sections_[i].name = string_at(table, f.sections_[i].name_offset, "section " + std::to_string(i));
    }

    const auto symtab = std::find_if(f.sections_.begin(), f.sections_.end(),
                                     [](const Section& s) { return s.type == sht_symtab; });
    if (symtab != f.sections_.end()) {
        if (symtab->entsize != symbol_size)
            throw Error("symbol table entry size " + std::to_string(symtab->entsize) + " is not " +
                        std::to_string(symbol_size));
        // Keeps the last subspan in the loop below whole: a size of 40 would leave only 8 bytes
        // for the entry at 32.
        if (symtab->size % symbol_size != 0)
            throw Error("symbol table size " + std::to_string(symtab->size) + " is not a multiple of " +
                        std::to_string(symbol_size));
        // The order counts: link must be known to be in range before it is used as an index.
        if (symtab->link >= f.sections_.size() || f.sections_[symtab->link].type != sht_strtab)
            throw Error("symbol table's string table (section " + std::to_string(symtab->link) +
                        ") is not a string table");
        const auto strings = f.contents(f.sections_[symtab->link]);
        const auto entries = f.contents(*symtab);
        for (std::size_t at = 0; at < entries.size(); at += symbol_size) {
            const Record r(entries.subspan(at, symbol_size));
            Symbol s;
            s.name_offset = r.word(0);
            s.value = r.word(4);
            s.size = r.word(8);
            s.info = r.byte(12);
            s.other = r.byte(13);
            s.shndx = r.half(14);
            // The byte offset becomes the entry's index for the message, so at = 48 reports symbol
            // 3.
            s.name = string_at(strings, s.name_offset, "symbol " + std::to_string(at / symbol_size));
            f.symbols_.push_back(std::move(s));
        }
    }
    return f;
}

File File::read(const std::filesystem::path& path)
{
    // Stays outside the try because read_file's own errors carry the path already; only parse
    // errors need it added.
    const auto bytes = read_file(path);
    try {
        return parse(bytes);
    } catch (const Error& e) {
        throw Error(path.string() + ": " + e.what());
    }
}

std::span<const std::uint8_t> File::contents(const ProgramHeader& segment) const
{
    // Expects a segment from this File, whose range parse has checked. The span points into bytes_
    // and is good only while the File lives and is not reassigned.
    return std::span<const std::uint8_t>(bytes_).subspan(segment.offset, segment.filesz);
}

std::span<const std::uint8_t> File::contents(const Section& section) const
{
    if (section.type == sht_nobits)
        return {};
    return std::span<const std::uint8_t>(bytes_).subspan(section.offset, section.size);
}

const Section* File::find_section(std::string_view name) const
{
    // With duplicate names the first section in file order wins. The pointer refers into
    // sections_, so it must not outlive the File.
    const auto it = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.name == name; });
    return it == sections_.end() ? nullptr : &*it;
}

const Symbol* File::find_symbol(std::string_view name) const
{
    const auto it = std::find_if(symbols_.begin(), symbols_.end(), [&](const Symbol& s) { return s.name == name; });
    return it == symbols_.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> File::symbol_value(std::string_view name) const
{
    // An empty result means there is no such symbol, which keeps it apart from a symbol whose
    // value is 0.
    if (const Symbol* s = find_symbol(name))
        return s->value;
    return std::nullopt;
}

} // namespace selvark::elf
