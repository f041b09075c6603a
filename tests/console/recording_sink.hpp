#pragma once
// A console_emit double: keeps every piece the formatting engine hands over.
#include <cstdint>
#include <string>
#include <vector>

struct Piece {
    uint32_t context;
    const char* address;
    int32_t length;
    std::string bytes;  // empty for lengths of 0 or less
};

std::vector<Piece>& emitted_pieces();

// The bytes the real sink would send for these pieces, before its CRs: an
// empty or negative length and the one-byte NUL piece send nothing.
std::string sent_bytes(const std::vector<Piece>& pieces);
