#include "elf32.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace selvark::elf {
namespace {

struct Reader {
    const std::vector<std::uint8_t>& bytes;

    void need(std::uint64_t offset, std::uint64_t size, const char* what) const
    {
        if (offset > bytes.size() || size > bytes.size() - offset)
            throw Error(std::string("truncated ELF file: ") + what + " lies outside the file");
    }
    std::uint16_t u16(std::uint64_t at) const
    {
        need(at, 2, "a field");
        return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
    }
    std::uint32_t u32(std::uint64_t at) const
    {
        need(at, 4, "a field");
        return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t{bytes[at + 3]} << 24;
    }
    std::string c_string(const Section& table, std::uint32_t offset) const
    {
        if (offset >= table.size)
            throw Error("ELF string offset outside its table");
        need(table.offset, table.size, "a string table");
        const auto* begin = bytes.data() + table.offset + offset;
        const auto* end = bytes.data() + table.offset + table.size;
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(begin, 0, end - begin));
        if (!nul)
            throw Error("unterminated ELF string");
        return std::string(begin, nul);
    }
};

}  // namespace

const Section* File::section(const std::string& name) const
{
    for (const auto& s : sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

const Symbol* File::symbol(const std::string& name) const
{
    for (const auto& s : symbols)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::vector<std::uint8_t> File::segment_bytes(const ProgramHeader& segment) const
{
    Reader{bytes}.need(segment.offset, segment.filesz, "a segment");
    return {bytes.begin() + segment.offset, bytes.begin() + segment.offset + segment.filesz};
}

File parse(std::vector<std::uint8_t> bytes)
{
    File f;
    f.bytes = std::move(bytes);
    const Reader r{f.bytes};
    r.need(0, 52, "the ELF header");
    std::memcpy(f.header.ident, f.bytes.data(), 16);
    if (std::memcmp(f.header.ident, "\x7f" "ELF", 4) != 0)
        throw Error("not an ELF file");
    if (f.header.ident[4] != 1 || f.header.ident[5] != 1)
        throw Error("not a little-endian ELF32 file");
    Header& h = f.header;
    h.type = r.u16(16);
    h.machine = r.u16(18);
    h.version = r.u32(20);
    h.entry = r.u32(24);
    h.phoff = r.u32(28);
    h.shoff = r.u32(32);
    h.flags = r.u32(36);
    h.ehsize = r.u16(40);
    h.phentsize = r.u16(42);
    h.phnum = r.u16(44);
    h.shentsize = r.u16(46);
    h.shnum = r.u16(48);
    h.shstrndx = r.u16(50);

    if (h.phnum && h.phentsize < 32)
        throw Error("ELF program header entries too small");
    for (unsigned i = 0; i < h.phnum; ++i) {
        const std::uint64_t at = h.phoff + std::uint64_t{i} * h.phentsize;
        r.need(at, 32, "a program header");
        f.segments.push_back({r.u32(at), r.u32(at + 4), r.u32(at + 8), r.u32(at + 12), r.u32(at + 16),
                              r.u32(at + 20), r.u32(at + 24), r.u32(at + 28)});
    }

    if (h.shnum && h.shentsize < 40)
        throw Error("ELF section header entries too small");
    for (unsigned i = 0; i < h.shnum; ++i) {
        const std::uint64_t at = h.shoff + std::uint64_t{i} * h.shentsize;
        r.need(at, 40, "a section header");
        f.sections.push_back({"", r.u32(at), r.u32(at + 4), r.u32(at + 8), r.u32(at + 12), r.u32(at + 16),
                              r.u32(at + 20), r.u32(at + 24), r.u32(at + 28), r.u32(at + 32), r.u32(at + 36)});
    }
    if (h.shnum) {
        if (h.shstrndx >= f.sections.size())
            throw Error("ELF section name table index out of range");
        for (auto& s : f.sections)
            s.name = r.c_string(f.sections[h.shstrndx], s.name_offset);
    }

    for (const auto& s : f.sections) {
        if (s.type != sht_symtab)
            continue;
        if (s.entsize < 16 || s.link >= f.sections.size())
            throw Error("malformed ELF symbol table");
        r.need(s.offset, s.size, "the symbol table");
        for (std::uint64_t at = s.offset; at + 16 <= std::uint64_t{s.offset} + s.size; at += s.entsize) {
            Symbol sym{"", r.u32(at), r.u32(at + 4), r.u32(at + 8), f.bytes[at + 12], f.bytes[at + 13],
                       r.u16(at + 14)};
            sym.name = r.c_string(f.sections[s.link], sym.name_offset);
            f.symbols.push_back(std::move(sym));
        }
        break;
    }
    return f;
}

File read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error("cannot read '" + path + "'");
    return parse(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

}  // namespace selvark::elf
