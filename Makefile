# Short commands for users; CMake does the work.
#   make                      build the image with the bundled demo kernel and boot it
#                             on the simulated board
#   make KERNEL=path          pack a raw kernel binary into the image, boot it up to the
#                             kernel's entry and compare the unpacked bytes with the file
#   make KERNEL_LZMA=path     embed an already packed LZMA-alone stream, boot it up to
#                             the kernel's entry
#   make image                build the image only
#   make test                 run every test
BUILD ?= build
LC ?= 1
LP ?= 2
PB ?= 2
CHECK ?= 1
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 4)

ifneq ($(KERNEL_LZMA),)
  KERNEL_ARGS = --kernel-lzma "$(abspath $(KERNEL_LZMA))"
  BOOT_ARGS = --to-kernel
else ifneq ($(KERNEL),)
  KERNEL_ARGS = --kernel "$(abspath $(KERNEL))"
  BOOT_ARGS = --kernel "$(abspath $(KERNEL))"
else
  # The demo kernel shows its line and spins: boot it all the way.
  KERNEL_ARGS = --kernel $(BUILD)/target/kernel/demo-kernel.bin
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
	@$(BUILD)/selvark-build $(KERNEL_ARGS) --lc $(LC) --lp $(LP) --pb $(PB) --out $(BUILD)

boot: image
	@$(BUILD)/selvark-sim $(BUILD)/loader.elf $(BOOT_ARGS)

test: tools
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
