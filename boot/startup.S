// startup: the image's first byte and the only way into the loader.
// Until the final jump only position-independent code runs here: branches
// are PC-relative and link addresses are used as plain values, so the image
// may be entered wherever the boot firmware put it. a0..a3, s0..s7, fp, gp,
// k0 and k1 are never touched; only sp, ra and t0..t7, t9 are used.

#define CP0_COUNT    $9
#define CP0_COMPARE  $11
#define CP0_STATUS   $12
#define CP0_CAUSE    $13
#define CP0_WATCHLO  $18
#define CP0_WATCHHI  $19

// Status: CU0 set; KSU, ERL, EXL and IE cleared.
#define STATUS_SET    0x1000001F
#define STATUS_CLEAR  0x1F

#define CACHE_D_HIT_WB_INV  0x15
#define CACHE_I_HIT_INV     0x10
#define CACHE_LINE          32

        .section .text.entry, "ax", @progbits
        .set    noreorder
        .set    noat
        .globl  startup
        .type   startup, @function
        .ent    startup
startup:
        // 1. Processor state: no watchpoint, no pending cause, kernel mode
        //    with interrupts masked, timer quiet.
        mtc0    $zero, CP0_WATCHLO, 0
        mtc0    $zero, CP0_WATCHHI, 0
        mtc0    $zero, CP0_CAUSE
        mfc0    $t0, CP0_STATUS
        li      $t1, STATUS_SET
        or      $t0, $t0, $t1
        xori    $t0, $t0, STATUS_CLEAR
        mtc0    $t0, CP0_STATUS
        ehb                             // new Status in force before the timer writes
        mtc0    $zero, CP0_COUNT
        mtc0    $zero, CP0_COMPARE      // also withdraws a pending timer interrupt
        ehb                             // CP0 writes done before anything else

        // 2. Position check: ra gets the run-time address of here_link,
        //    t0 its link address; the difference is how far we run from home.
        la      $t0, here_link
        bal     here_link
         nop
here_link:
        subu    $t1, $ra, $t0
        beqz    $t1, clear_zeroed_area  // already at link_base: no copy
         nop

        // 3. Copy image and reserve forward, word by word, to link_base.
        la      $t2, link_base          // destination
        addu    $t3, $t2, $t1           // source: where the image runs
        la      $t4, copy_limit
copy_word:
        lw      $t5, 0($t3)
        addiu   $t3, $t3, 4
        sw      $t5, 0($t2)
        addiu   $t2, $t2, 4
        slt     $t6, $t2, $t4           // both in kseg0, so signed order is fine
        bnez    $t6, copy_word
         nop

        // 4. Write the copy back from the D-cache and drop stale I-cache lines,
        //    so the jump below fetches the copied code.
        la      $t2, link_base
        la      $t4, copy_limit
        li      $t6, -CACHE_LINE
        and     $t2, $t2, $t6
        and     $t4, $t4, $t6
sync_copy_line:
        beq     $t2, $t4, copy_synced
         nop
        cache   CACHE_D_HIT_WB_INV, 0($t2)
        cache   CACHE_I_HIT_INV, 0($t2)
        b       sync_copy_line
         addiu  $t2, $t2, CACHE_LINE
copy_synced:
        sync                            // write-backs complete before the jump

        // 5. Clear the zeroed area (both paths).
clear_zeroed_area:
        la      $t2, bss_base
        la      $t4, bss_limit
clear_word:
        beq     $t2, $t4, zeroed
         nop
        sw      $zero, 0($t2)
        b       clear_word
         addiu  $t2, $t2, 4
zeroed:

        // 6. Stack, with the 16-byte argument save area above the first frame.
        la      $sp, stack_top - 16

        // 7. Continue at the boot sequence's link address; a jump, not a call.
        la      $t9, run_loader
        jr      $t9
         nop
        .end    startup
        .size   startup, . - startup
