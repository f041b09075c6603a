#pragma once
// Reader for little-endian ELF32 files: header, program headers, section
// headers with their names and the symbol table, in file order. Every offset
// is checked against the buffer; malformed input throws elf::Error.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace selvark::elf {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint16_t et_exec = 2;
inline constexpr std::uint16_t em_mips = 8;
inline constexpr std::uint32_t pt_load = 1;
inline constexpr std::uint32_t sht_progbits = 1;
inline constexpr std::uint32_t sht_symtab = 2;
inline constexpr std::uint32_t sht_strtab = 3;
inline constexpr std::uint32_t sht_nobits = 8;
inline constexpr std::uint16_t shn_undef = 0;
inline constexpr std::uint16_t shn_abs = 0xFFF1;
inline constexpr std::uint8_t stb_local = 0;
inline constexpr std::uint8_t stb_global = 1;
inline constexpr std::uint8_t stt_notype = 0;
inline constexpr std::uint8_t stt_section = 3;

inline constexpr std::size_t header_size = 52;
inline constexpr std::size_t program_header_size = 32;
inline constexpr std::size_t section_header_size = 40;
inline constexpr std::size_t symbol_size = 16;

struct Header {
    std::array<std::uint8_t, 16> ident{};
    std::uint16_t type = 0;
    std::uint16_t machine = 0;
    std::uint32_t version = 0;
    std::uint32_t entry = 0;
    std::uint32_t phoff = 0;
    std::uint32_t shoff = 0;
    std::uint32_t flags = 0;
    std::uint16_t ehsize = 0;
    std::uint16_t phentsize = 0;
    std::uint16_t phnum = 0;
    std::uint16_t shentsize = 0;
    std::uint16_t shnum = 0;
    std::uint16_t shstrndx = 0;
};

struct ProgramHeader {
    std::uint32_t type = 0;
    std::uint32_t offset = 0;
    std::uint32_t vaddr = 0;
    std::uint32_t paddr = 0;
    std::uint32_t filesz = 0;
    std::uint32_t memsz = 0;
    std::uint32_t flags = 0;
    std::uint32_t align = 0;
};

struct Section {
    std::string name;
    std::uint32_t name_offset = 0;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t addr = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint32_t addralign = 0;
    std::uint32_t entsize = 0;
};

struct Symbol {
    std::string name;
    std::uint32_t name_offset = 0;
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    std::uint8_t info = 0;
    std::uint8_t other = 0;
    std::uint16_t shndx = 0;

    std::uint8_t binding() const { return info >> 4; }
    std::uint8_t type() const { return info & 0xF; }
};

class File {
public:
    // Parses a copy of the bytes; what() of a thrown Error says what is wrong.
    static File parse(std::span<const std::uint8_t> bytes);
    // Reads and parses a file; errors name the file.
    static File read(const std::filesystem::path& path);

    const Header& header() const { return header_; }
    const std::vector<ProgramHeader>& segments() const { return segments_; }
    const std::vector<Section>& sections() const { return sections_; }
    // The first symbol table's entries in table order (empty without one).
    const std::vector<Symbol>& symbols() const { return symbols_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    // The bytes a segment or section occupies in the file (p_filesz, or
    // nothing for SHT_NOBITS).
    std::span<const std::uint8_t> contents(const ProgramHeader& segment) const;
    std::span<const std::uint8_t> contents(const Section& section) const;

    const Section* find_section(std::string_view name) const;
    // The first symbol of that name in table order.
    const Symbol* find_symbol(std::string_view name) const;
    std::optional<std::uint32_t> symbol_value(std::string_view name) const;

private:
    Header header_;
    std::vector<ProgramHeader> segments_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::vector<std::uint8_t> bytes_;
};

} // namespace selvark::elf
