#pragma once
// The strings of the literal pool (literal_pool.S), in pool order.
extern "C" {
extern const char empty_piece[];
extern const char lp_fatal_message[];
extern const char msg_banner[];
extern const char msg_banner_2[];
extern const char msg_bad_properties[];
extern const char msg_halted[];
extern const char msg_decompressing[];
extern const char msg_done[];
extern const char msg_failed[];
extern const char msg_data_error[];
extern const char msg_starting[];
}
