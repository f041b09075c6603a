// The loader's constant strings, in the image's fixed order. Each starts on a
// 4-byte boundary and is zero-filled behind its NUL, so the packed stream
// follows the last one with no gap. Assembled for the host too (tests).
        .section .literal_pool, "a"
        .balign 4

        .macro pool_string name, text
        .globl \name
        .type \name, @object
\name:
        .asciz "\text"
        .balign 4, 0
        .size \name, . - \name
        .endm

        pool_string empty_piece,        ""
        pool_string lp_fatal_message,   "fatal error in lp_Print!"
        pool_string msg_banner,         "\n\nSelvark kernel loader for MIPS based SoC\n"
        pool_string msg_banner_2,       "Unpacks the LZMA kernel in place, then starts it\n"
        pool_string msg_bad_properties, "Incorrect LZMA stream properties!\n"
        pool_string msg_halted,         "\nSystem halted!\n"
        pool_string msg_decompressing,  "Decompressing kernel... "
        pool_string msg_done,           "done!\n"
        pool_string msg_failed,         "failed, "
        pool_string msg_data_error,     "data error!\n"
        pool_string msg_starting,       "Starting kernel at %08x...\n\n"
        .section .note.GNU-stack, "", @progbits
