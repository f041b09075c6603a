#include "boot.hpp"
#include "console.hpp"
#include "literal_pool.hpp"
#include "memory_map.hpp"
#include "unpack.hpp"

void halt_system()
{
    console_printf(msg_halted);
    for (;;) {
    }
}

uint32_t boot_sequence()
{
    console_printf(msg_banner);
    console_printf(msg_banner_2);
    kernel_load_addr = reinterpret_cast<uint32_t>(kernel_load_area);

    stream_init();
    const uint32_t properties = read_stream_header();
    if (!parse_lzma_props(static_cast<uint8_t>(properties))) {
        console_printf(msg_bad_properties);
        halt_system();
    }

    // Announced before the decoder starts, so even a failure on the very
    // first bytes shows after it.
    console_printf(msg_decompressing);
    if (lzma_unpack() != UNPACK_OK) {
        console_printf(msg_failed);
        console_printf(msg_data_error);
        halt_system();
    }
    console_printf(msg_done);

    // One read: the write-back, the message and the jump use the same value.
    const uint32_t entry = *static_cast<volatile uint32_t*>(&kernel_load_addr);
    // A declared size beyond the room (the all-ones "unknown" size among
    // them) can only have ended at an end marker; nothing at or above the
    // loader was written, so the write-back stops at link_base.
    const uint32_t room = reinterpret_cast<uint32_t>(link_base) - entry;
    const uint32_t length = unpacked_size < room ? unpacked_size : room;
    sync_caches(entry, entry + length);

    console_printf(msg_starting, entry);
    return entry;
}
