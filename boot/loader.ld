/* The loader at its link address: the memory map. Every address the code
   uses is worked out here from the packed stream's real size, so another
   kernel means another link. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(startup)

INCLUDE platform.ld

link_base = 0x82000000;
copy_reserve = 0x80000;         /* copied along with the image, untouched */
stack_size = 0x2000;

SECTIONS
{
  . = link_base;

  .text : {
    /* Entered at its first byte: startup leads. */
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(16);
    literal_pool_start = .;
    KEEP(*(.literal_pool))
    literal_pool_end = .;
    . = ALIGN(4);
    packed_start = .;
    KEEP(*(.packed))
    packed_end = .;
  } = 0

  /* The image holds no writable data: variables live in the zeroed area. */
  .writable_data (NOLOAD) : {
    *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON)
  }
  ASSERT(SIZEOF(.writable_data) == 0, "the loader must not have writable data")

  copy_limit = ALIGN(packed_end, 32) + copy_reserve;
  bss_base = copy_limit;
  stream_remaining = bss_base + 0;
  stream_cursor    = bss_base + 4;
  lc               = bss_base + 8;
  lp               = bss_base + 12;
  pb               = bss_base + 16;
  prob_base        = bss_base + 20;
  unpacked_size    = bss_base + 24;
  kernel_load_addr = bss_base + 28;
  bss_limit = bss_base + 32;
  stack_top = bss_limit + stack_size;
  prob_area = stack_top;

  ASSERT(link_base - kernel_load_area == 33550336, "the kernel's room below the loader has moved")
  /* The boot firmware loads the image at kernel_load_area and the entry
     routine copies it, reserve and all, forward to link_base: a copy that
     reached past link_base would overwrite words before it read them. */
  ASSERT(copy_limit - link_base <= link_base - kernel_load_area,
         "the image and its copy reserve do not fit below the loader at 0x82000000")
  ASSERT(packed_end - packed_start >= 13, "the packed stream is shorter than its 13-byte header")
  ASSERT(literal_pool_start - link_base < 0x10000, "the loader code is unexpectedly large")

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.gnu.attributes) *(.pdr) *(.mdebug*)
    *(.comment) *(.note*) *(.eh_frame*) *(.gcc_except_table*)
  }
}
