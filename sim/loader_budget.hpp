#pragma once
// How many instructions the loader in an image may take before it jumps into
// the kernel, whatever its stream holds: a run that needs more hangs.
#include "board.hpp"

#include <cstdint>
#include <optional>

namespace selvark::sim {

// An upper bound on the instructions from the image's entry to the jump into
// the kernel or the loader's halt, worked out from the linked ELF's symbols
// and the header of the stream as the board holds it, with the UART busy for
// uart_busy_polls polls after each byte. Nothing if the linked ELF lacks the
// loader's symbols.
std::optional<std::uint64_t> loader_budget(const Board& board, const BootedImage& image, unsigned uart_busy_polls);

} // namespace selvark::sim
