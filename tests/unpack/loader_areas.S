/* Host stand-ins for the loader's link-time areas, laid out as the link
   script lays them: the kernel load area runs right up to link_base, and
   the probability area holds the largest cell count. */
        .bss
        .balign 4096
        .globl  kernel_load_area
kernel_load_area:
        .space  33550336
        .globl  link_base
link_base:
        .space  4096            /* nothing may land here */
        .balign 16
        .globl  prob_area
prob_area:
        .space  12590296
        .globl  prob_area_guard
prob_area_guard:
        .space  64

        .section .rodata
        .globl  packed_start
packed_start:
        .byte   0x6D, 0x00, 0x00, 0x20, 0x00, 0x70, 0xB6, 0x73
        .byte   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6F, 0xFD, 0xFF, 0xFF
        .globl  packed_end
packed_end:

        .section .note.GNU-stack,"",@progbits
