# Flags of every target object: MIPS32r2 little-endian, freestanding, no
# exceptions or RTTI, absolute addressing (no PIC, no abicalls, no small data),
# and nothing that makes the compiler call a library behind our back.
set(SELVARK_TARGET_FLAGS
  -march=mips32r2 -EL -mabi=32 -msoft-float
  -mno-abicalls -fno-pic -G0 -mno-gpopt
  -ffreestanding -nostdlib -fno-builtin
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fno-jump-tables
  -mno-check-zero-division -fno-tree-loop-distribute-patterns
  -ffunction-sections -fdata-sections
  -Os -Wall -Wextra
  # Line tables for profiles and debuggers; the image's bytes stay the same.
  -g)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>")
add_compile_options(${SELVARK_TARGET_FLAGS})
# Objects that make up the loader; boot/ collects them into one archive.
set_property(GLOBAL PROPERTY SELVARK_LOADER_OBJECTS "")
