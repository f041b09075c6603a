/*
 * Reads an assembled program from the fixture folder and starts a board on it; symbols are set
 * before entering, because the label is looked up among them.
 */
#include "fixture.hpp"

#include "fixture_dir.hpp"

#include <filesystem>

namespace selvark::sim::test {

elf::File fixture_elf(const std::string& name)
{
    return elf::File::read(std::filesystem::path(fixture_dir) / (name + ".elf"));
}

void enter_fixture(Board& board, const std::string& name, const std::string& label, const Entry& entry)
{
    const elf::File file = fixture_elf(name);
    board.load_elf(file);
    board.set_symbols(file);
    board.enter(board.symbol(label), entry);
}

} // namespace selvark::sim::test
