/* Fixed addresses of the board, shared by the loader and the demo kernel. */

/* Where the kernel is unpacked to and entered; the boot firmware loads the
   image file here too. */
kernel_load_area = 0x80001000;

/* Console UART, seen through the uncached segment: transmit holding register
   and line status register, 32-bit accesses only. */
uart_thr = 0xBE000C00;
uart_lsr = uart_thr + 0x14;
