#pragma once
// Booting a loader image as the command does, keeping what the boot read:
// the loader's linked ELF, for its symbols and their sizes, and where the
// raw image was put.
#include "board.hpp"

#include <cstdint>

namespace selvark::sim {

struct BootedImage {
    elf::File link;             // the loader's linked ELF
    std::uint32_t load_address; // where the raw image, linked at link_base, was put in RAM
};

// boot_image, returning what it read.
BootedImage boot_image_file(Board& board, const ImageBoot& boot);

} // namespace selvark::sim
