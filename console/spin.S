// console_spin: the formatting engine's dead end. Interrupts stay as they
// are (masked in the loader), so nothing ever runs again.
        .section .text.console_spin, "ax", @progbits
        .set    noreorder
        .globl  console_spin
        .type   console_spin, @function
        .ent    console_spin
console_spin:
        b       console_spin
         nop
        .end    console_spin
        .size   console_spin, . - console_spin
