/*
 * Appends what console_emit receives to one process-wide list, which tests clear before a run and
 * then inspect or join back into the sent text.
 */
#include "recording_sink.hpp"

#include "console.hpp"

std::vector<Piece>& emitted_pieces()
{
    static std::vector<Piece> pieces;
    return pieces;
}

extern "C" void console_emit(uint32_t context, const char* piece, int32_t length)
{
    // The bytes are copied at once, since the address may point into a buffer that has changed or
    // gone by the time a test looks.
    emitted_pieces().push_back(
        {context, piece, length,
         length > 0 ? std::string(piece, static_cast<size_t>(length)) : std::string()});
}

std::string sent_bytes(const std::vector<Piece>& pieces)
{
    std::string sent;
    for (const Piece& piece : pieces) {
        if (piece.bytes != std::string(1, '\0')) {
            sent += piece.bytes;
        }
    }
    return sent;
}
