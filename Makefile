# Short commands for users; CMake does the work.
#   make                      build the image with the bundled demo kernel
#   make KERNEL=path          pack a raw kernel binary into the image
#   make KERNEL_LZMA=path     embed an already packed LZMA-alone stream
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
else ifneq ($(KERNEL),)
  KERNEL_ARGS = --kernel "$(abspath $(KERNEL))"
else
  KERNEL_ARGS = --kernel $(BUILD)/target/kernel/demo-kernel.bin
endif
ifeq ($(CHECK),0)
  KERNEL_ARGS += --no-check
endif

.PHONY: all image tools test clean
all: image

tools:
	@tools/ensure-packages.sh
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

image: tools
	@$(BUILD)/selvark-build $(KERNEL_ARGS) --lc $(LC) --lp $(LP) --pb $(PB) --out $(BUILD)

test: tools
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
