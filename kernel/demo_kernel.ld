/* The demo kernel runs where every kernel is entered. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(demo_kernel)
INCLUDE platform.ld

SECTIONS
{
  . = kernel_load_area;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
  }
  /DISCARD/ : { *(.note*) *(.comment) *(.MIPS.abiflags) *(.reginfo) *(.gnu.attributes) *(.pdr) *(.mdebug*) *(.data*) *(.bss*) }
}
