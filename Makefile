# Short commands for users; CMake does the work.
#   make                      build the image with the bundled demo kernel and boot it
#                             on the simulated board
#   make KERNEL=path          pack a raw kernel binary into the image, boot it up to the
#                             kernel's entry and compare the unpacked bytes with the file
#   make KERNEL_LZMA=path     embed an already packed LZMA-alone stream, boot it up to
#                             the kernel's entry
#   make image                build the image only
#   LC= LP= PB=               LZMA properties for KERNEL= (default 1, 2, 2)
#   CHECK=0                   embed a KERNEL_LZMA= stream without checking it
#   RAM_SIZE=bytes            the board's RAM, for the build's check and the boot (default 64MiB)
#   make test                 run every test
BUILD ?= build
LC ?= 1
LP ?= 2
PB ?= 2
CHECK ?= 1
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 4)

# What a user types reaches the tools through the environment, as it was
# typed: $(value) keeps make from expanding a '$' in it, and the recipes
# quote "$$SELVARK_..." so the shell neither splits nor expands it.
export SELVARK_KERNEL := $(value KERNEL)
export SELVARK_KERNEL_LZMA := $(value KERNEL_LZMA)
export SELVARK_LC := $(value LC)
export SELVARK_LP := $(value LP)
export SELVARK_PB := $(value PB)
export SELVARK_RAM_SIZE := $(value RAM_SIZE)
# make would also hand the values themselves on, to the recipes' environment
# and to the make that CMake runs, and expand them there: a path that holds
# $(shell ...) would run it.
unexport KERNEL KERNEL_LZMA LC LP PB RAM_SIZE CHECK
MAKEOVERRIDES :=
# Without RAM_SIZE= both tools take the board's default.
RAM_ARGS = $${SELVARK_RAM_SIZE:+--ram-size "$$SELVARK_RAM_SIZE"}

ifneq ($(value KERNEL_LZMA),)
  KERNEL_ARGS = --kernel-lzma "$$SELVARK_KERNEL_LZMA"
  BOOT_ARGS = --to-kernel
else ifneq ($(value KERNEL),)
  KERNEL_ARGS = --kernel "$$SELVARK_KERNEL"
  BOOT_ARGS = --kernel "$$SELVARK_KERNEL"
else
  # The demo kernel shows its line and spins: boot it all the way.
  KERNEL_ARGS = --kernel "$(BUILD)/target/kernel/demo-kernel.bin"
  BOOT_ARGS =
endif
ifeq ($(CHECK),0)
  KERNEL_ARGS += --no-check
endif

.PHONY: all boot image tools test clean
all: boot

tools:
	@tools/ensure-packages.sh
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

image: tools
	@$(BUILD)/selvark-build $(KERNEL_ARGS) --lc "$$SELVARK_LC" --lp "$$SELVARK_LP" --pb "$$SELVARK_PB" $(RAM_ARGS) --out $(BUILD)

boot: image
	@$(BUILD)/selvark-sim $(BUILD)/loader.elf $(BOOT_ARGS) $(RAM_ARGS)

test: tools
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
