// The display and key input functions of the module tarnwick: opens a 4x2 display, presents two
// frames, reads the keys the host queued, then closes. With an argument it only tries to use the
// display someone else opened.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// Prints the return code of each host call, so refused and accepted calls appear side by side in
// the output. The handle is not taken from the open call: 1 is used as the open display and 2 as a
// wrong one. The order matters, since the same present and close calls are repeated once the
// display is closed.
#define OWN(name) __attribute__((import_module("tarnwick"), import_name(#name)))
OWN(display_open) int32_t tw_display_open(uint32_t width, uint32_t height, uint32_t format);
OWN(display_present) int32_t tw_display_present(uint32_t handle, const void* pixels, uint32_t length, uint32_t stride);
OWN(input_poll_key) int32_t tw_input_poll_key(uint32_t handle, void* event);
OWN(display_close) int32_t tw_display_close(uint32_t handle);

int main(int argc, char** argv) {
    // Two rows of four pixels at 4 bytes each: 32 bytes, with a stride of 16.
    uint8_t frame[4 * 2 * 4];
    if (argc > 1) {
        printf("other open %d\n", tw_display_open(4, 2, 1));
        printf("other present %d\n", tw_display_present(1, frame, sizeof frame, 16));
        return 0;
    }
    printf("zero width %d\n", tw_display_open(0, 10, 1));
    printf("too wide %d\n", tw_display_open(2049, 10, 1));
    printf("format 2 %d\n", tw_display_open(4, 2, 2));
    printf("open %d\n", tw_display_open(4, 2, 1));
    printf("open again %d\n", tw_display_open(4, 2, 1));
    for (unsigned i = 0; i < sizeof frame; ++i) frame[i] = (uint8_t)i;
    // 31 bytes are one short of two full rows, and the stride of 12 below is less than the 16
    // bytes of a row.
    printf("short %d\n", tw_display_present(1, frame, sizeof frame - 1, 16));
    printf("stride %d\n", tw_display_present(1, frame, sizeof frame, 12));
    printf("handle 2 %d\n", tw_display_present(2, frame, sizeof frame, 16));
    printf("present %d\n", tw_display_present(1, frame, sizeof frame, 16));
    // One changed byte makes the second frame differ from the first.
    frame[0] = 0xAB;
    printf("present %d\n", tw_display_present(1, frame, sizeof frame, 16));
    uint32_t event[2] = {0, 0};
    // Keeps the first nonzero code, which ends the loop and is printed after it.
    int32_t r;
    while ((r = tw_input_poll_key(1, event)) == 0) printf("key %u pressed %u\n", event[0], event[1]);
    printf("no key %d\n", r);
    printf("poll handle 2 %d\n", tw_input_poll_key(2, event));
    printf("close 2 %d\n", tw_display_close(2));
    printf("close %d\n", tw_display_close(1));
    printf("present closed %d\n", tw_display_present(1, frame, sizeof frame, 16));
    printf("close again %d\n", tw_display_close(1));
    return 0;
}
