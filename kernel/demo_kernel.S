// The bundled demo kernel: shows on the console the registers it was entered
// with (a0..a3, t9, sp), then spins. It needs no stack, so it can be entered
// straight from the boot firmware as well as from the loader.
        .set    noreorder
        .set    noat

#define LSR_TX_EMPTY 0x40

        .section .text.entry, "ax", @progbits
        .globl  demo_kernel
        .ent    demo_kernel
demo_kernel:
        move    $s0, $a0
        move    $s1, $a1
        move    $s2, $a2
        move    $s3, $a3
        move    $s4, $t9
        move    $s5, $sp

        .macro  show label, reg
        la      $a0, \label
        bal     put_string
         nop
        bal     put_hex
         move   $a0, \reg
        .endm

        show    text_a0, $s0
        show    text_a1, $s1
        show    text_a2, $s2
        show    text_a3, $s3
        show    text_t9, $s4
        show    text_sp, $s5
        la      $a0, text_end
        bal     put_string
         nop
spin:
        b       spin
         nop
        .end    demo_kernel

// Sends the byte in t0; waits for the transmitter to be empty before and
// after, like the loader. Uses t1, t2.
        .ent    put_byte
put_byte:
        la      $t1, uart_lsr
1:      lw      $t2, 0($t1)
        andi    $t2, $t2, LSR_TX_EMPTY
        beqz    $t2, 1b
         nop
        la      $t2, uart_thr
        sw      $t0, 0($t2)
2:      lw      $t2, 0($t1)
        andi    $t2, $t2, LSR_TX_EMPTY
        beqz    $t2, 2b
         nop
        jr      $ra
         nop
        .end    put_byte

// Sends the NUL-terminated string at a0, a CR after each LF. Uses t0..t4, t8.
        .ent    put_string
put_string:
        move    $t8, $ra
        move    $t3, $a0
3:      lbu     $t0, 0($t3)
        beqz    $t0, 4f
         addiu  $t3, $t3, 1
        bal     put_byte
         nop
        li      $t4, '\n'
        bne     $t0, $t4, 3b
         nop
        bal     put_byte
         li     $t0, '\r'
        b       3b
         nop
4:      jr      $t8
         nop
        .end    put_string

// Sends a0 as eight lower-case hex digits. Uses t0..t5, t8.
        .ent    put_hex
put_hex:
        move    $t8, $ra
        move    $t3, $a0
        li      $t5, 8
5:      srl     $t0, $t3, 28
        sll     $t3, $t3, 4
        sltiu   $t4, $t0, 10
        bnez    $t4, 6f
         addiu  $t0, $t0, '0'
        addiu   $t0, $t0, 'a' - '0' - 10
6:      bal     put_byte
         addiu  $t5, $t5, -1
        bnez    $t5, 5b
         nop
        jr      $t8
         nop
        .end    put_hex

        .section .rodata, "a"
text_a0: .asciz "Demo kernel entered: a0="
text_a1: .asciz " a1="
text_a2: .asciz " a2="
text_a3: .asciz " a3="
text_t9: .asciz " t9="
text_sp: .asciz " sp="
text_end: .asciz "\n"
