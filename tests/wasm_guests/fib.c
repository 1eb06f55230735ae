// Call-heavy and loop-heavy kernels: fib(n) and a CRC-32 over a buffer, printed as
// "fib N = V" and "crc N = V". The same source is built natively for comparison.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static uint32_t crc32(const uint8_t* data, size_t len, unsigned rounds) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0;
    for (unsigned r = 0; r < rounds; r++) {
        crc = ~crc;
        for (size_t i = 0; i < len; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
        crc = ~crc;
    }
    return crc;
}

int main(int argc, char** argv) {
    const char* what = argc > 1 ? argv[1] : "fib";
    unsigned n = argc > 2 ? (unsigned)atoi(argv[2]) : 25;
    if (strcmp(what, "crc") == 0) {
        static uint8_t buffer[65536];
        for (size_t i = 0; i < sizeof buffer; i++) buffer[i] = (uint8_t)(i * 131 + 7);
        printf("crc %u = %08x\n", n, crc32(buffer, sizeof buffer, n));
    } else {
        printf("fib %u = %u\n", n, fib(n));
    }
    return 0;
}
