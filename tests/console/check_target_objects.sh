#!/bin/sh
# The console's cross-built objects: nothing undefined but each other, the
# literal pool and the UART registers (no library call slipped in), and no
# data of their own (a constant would move the literal pool). Prints the
# stack figures of the deepest call chain.
set -eu
dir=$1
nm=$2
size=$3
objects=$(ls "$dir"/*.obj)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
    "$nm" --defined-only -g $objects | awk 'NF == 3 { print $3 }'
    printf '%s\n' empty_piece lp_fatal_message uart_lsr uart_thr
} | sort -u >"$work/allowed"
"$nm" -u $objects | awk 'NF == 2 { print $2 }' | sort -u >"$work/undefined"
stray=$(comm -23 "$work/undefined" "$work/allowed")
status=0
if [ -n "$stray" ]; then
    echo "undefined symbols outside the console, pool and memory map:" $stray
    status=1
fi

data=$("$size" -A $objects | awk '$1 ~ /^\.(rodata|data|bss|sdata|sbss)/ && $2 != 0')
if [ -n "$data" ]; then
    echo "sections with data:"
    echo "$data"
    status=1
fi

# Frame sizes from -fstack-usage; the deepest chain is the fatal path.
frame() { awk -F'\t' -v f="$1" 'index($1, f) { print $2 }' "$dir"/*.su; }
total=0
for f in 'console_printf.cpp' ' lp_Print(' '::fatal(' ' console_emit(' ' uart_tx_byte('; do
    bytes=$(frame "$f")
    total=$((total + bytes))
    echo "stack: $f $bytes"
done
echo "stack: console_printf -> lp_Print -> fatal -> console_emit -> uart_tx_byte: $total bytes"
exit $status
