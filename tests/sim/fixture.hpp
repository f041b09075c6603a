#pragma once
// Loads one of the assembled test programs into a board.
#include "board.hpp"

#include <string>

namespace selvark::sim::test {

elf::File fixture_elf(const std::string& name);

// Loads the fixture, takes its symbols and enters it at `label`.
void enter_fixture(Board& board, const std::string& name, const std::string& label, const Entry& entry = {});

} // namespace selvark::sim::test
