#pragma once
// A reader for little-endian ELF32 files: header, program headers, sections
// and the symbol table, bounds-checked. Reading only; images are written by
// binutils.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace selvark::elf {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Header {
    std::uint8_t ident[16];
    std::uint16_t type, machine;
    std::uint32_t version, entry, phoff, shoff, flags;
    std::uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};

struct ProgramHeader {
    std::uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

struct Section {
    std::string name;
    std::uint32_t name_offset, type, flags, addr, offset, size, link, info, addralign, entsize;
};

struct Symbol {
    std::string name;
    std::uint32_t name_offset, value, size;
    std::uint8_t info, other;
    std::uint16_t shndx;
    unsigned binding() const { return info >> 4; }
    unsigned kind() const { return info & 0xF; }
};

struct File {
    std::vector<std::uint8_t> bytes;
    Header header{};
    std::vector<ProgramHeader> segments;
    std::vector<Section> sections;
    std::vector<Symbol> symbols;  // in table order, the null symbol first

    const Section* section(const std::string& name) const;
    const Symbol* symbol(const std::string& name) const;
    // The bytes a loadable segment puts in memory from its file image.
    std::vector<std::uint8_t> segment_bytes(const ProgramHeader& segment) const;
};

File parse(std::vector<std::uint8_t> bytes);
File read_file(const std::string& path);

constexpr std::uint32_t pt_load = 1;
constexpr std::uint16_t em_mips = 8;
constexpr std::uint32_t sht_symtab = 2;

}  // namespace selvark::elf
