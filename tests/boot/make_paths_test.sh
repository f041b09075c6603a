#!/bin/bash
# make hands KERNEL=, KERNEL_LZMA= and RAM_SIZE= to the tools exactly as typed,
# whatever the path holds. Runs the project's Makefile with a build folder of
# its own that links to the tools already built; -o tools keeps make from
# configuring or building anything.
set -u
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAIL: $*"
    echo "--- make said:"
    cat "$tmp/log"
    exit 1
}
run() { timeout 120 make -C "$src" -o tools BUILD="$tmp/build" "$@" >"$tmp/log" 2>&1; }

mkdir "$tmp/build"
ln -s "$build/selvark-build" "$build/selvark-sim" "$tmp/build/"
folder="$tmp/a b \$x \$(HOME) \"q\" 'y' \\z %;#"
mkdir "$folder"
kernel="$folder/k \$\$ *.bin"
cp "$build/target/kernel/demo-kernel.bin" "$kernel"
xz --format=lzma -c "$kernel" >"$folder/k.lzma"

run boot KERNEL="$kernel" || fail "make boot KERNEL=<odd path> failed"
grep -qF -- "--- CRC-32 of $kernel (436 bytes)" "$tmp/log" || fail "the board was not given the path unchanged"
grep -qF "the same, the image boots this kernel" "$tmp/log" || fail "the image does not boot that kernel"

run image KERNEL="$folder/missing" && fail "a missing kernel was built"
grep -qF "cannot read $folder/missing: No such file or directory" "$tmp/log" ||
    fail "the builder was not given the path unchanged"

# make expands a value it hands on to a recipe or to the make CMake runs: a
# path must stay text there too.
export MARK="$tmp/expanded"
shell_path="$folder/\$(shell touch \$\${MARK})"
run image KERNEL="$shell_path" && fail "a missing kernel was built"
[ -e "$MARK" ] && fail "make ran the \$(shell ...) in a path"
grep -qF "cannot read $shell_path: No such file or directory" "$tmp/log" ||
    fail "the builder was not given the \$(shell ...) path unchanged"

run boot KERNEL_LZMA="$folder/k.lzma" || fail "make boot KERNEL_LZMA=<odd path> failed"
grep -qF "kernel entered at 0x80001000" "$tmp/log" || fail "the stream's image did not reach the kernel"

# RAM_SIZE= reaches the builder, which refuses RAM that ends before the cells
# (a megabyte of random bytes does not fit the smallest RAM)...
big="$folder/big \$.bin"
head -c 1048576 /dev/urandom >"$big"
run image KERNEL="$big" RAM_SIZE=33MiB && fail "an image beyond RAM_SIZE was built"
grep -qF "beyond the board's RAM end 0x82100000" "$tmp/log" || fail "the builder was not given RAM_SIZE"
# ... and the board, where the loader of an image built for more RAM then faults.
run image KERNEL="$big" || fail "make image failed"
run -o image boot KERNEL="$big" RAM_SIZE=33MiB && fail "an image booted in too little RAM"
grep -qF "unmapped write" "$tmp/log" || fail "the board was not given RAM_SIZE"
# A value is never run by the shell, and the refused build leaves no image.
run image KERNEL="$kernel" RAM_SIZE='1; echo ran >&2' && fail "a bad RAM_SIZE was taken"
grep -q "^ran" "$tmp/log" && fail "RAM_SIZE was run by the shell"
grep -qF "takes a byte count" "$tmp/log" || fail "a bad RAM_SIZE was not refused"
[ -e "$tmp/build/loader.elf" ] && fail "a build refused for RAM_SIZE left the earlier image"
echo "make passes the paths and values unchanged"
