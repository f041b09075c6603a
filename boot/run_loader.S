// run_loader: entered by startup's jump with sp = stack_top - 16. It keeps
// the boot firmware's a0..a3 and its own entry ra in a frame while the boot
// sequence runs, then hands over to the kernel with them restored: the parts
// of the hand-over that C++ cannot promise.
        .set    noreorder
        .set    noat

// o32: 16 bytes of argument save area for the callee, then the kept registers.
#define FRAME_SIZE  40
#define SAVED_A0    16
#define SAVED_A1    20
#define SAVED_A2    24
#define SAVED_A3    28
#define SAVED_RA    32

        .text
        .globl  run_loader
        .type   run_loader, @function
        .ent    run_loader
run_loader:
        addiu   $sp, $sp, -FRAME_SIZE
        sw      $a0, SAVED_A0($sp)
        sw      $a1, SAVED_A1($sp)
        sw      $a2, SAVED_A2($sp)
        sw      $a3, SAVED_A3($sp)
        sw      $ra, SAVED_RA($sp)

        // Returns only when the kernel is unpacked and written back, with its
        // entry address; every failure halts inside. s0..s7 and fp survive
        // the call by the calling convention.
        jal     boot_sequence
         nop

        move    $t9, $v0                // the kernel finds its own address in t9
        lw      $a0, SAVED_A0($sp)
        lw      $a1, SAVED_A1($sp)
        lw      $a2, SAVED_A2($sp)
        lw      $a3, SAVED_A3($sp)
        lw      $ra, SAVED_RA($sp)
        // A plain jump: no barrier and no Status change, the kernel starts
        // with interrupts masked as startup left them.
        jr      $t9
         addiu  $sp, $sp, FRAME_SIZE    // back to stack_top - 16
        .end    run_loader
        .size   run_loader, . - run_loader
