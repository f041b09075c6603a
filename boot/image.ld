/* The image file: the raw loader image (taken in as binary input) as the one
   loadable segment at the boot firmware's load address, entered at its first
   byte. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(startup)

PHDRS
{
  image PT_LOAD FLAGS(5);
}

SECTIONS
{
  . = 0x80001000;
  .text : {
    startup = .;
    *(.text)
  } :image
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.gnu.attributes) *(.pdr) *(.mdebug*) }
}
