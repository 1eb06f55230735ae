// Copies standard input to standard output.
#include <unistd.h>

// A write may take fewer bytes than asked, so the inner loop continues from done until the block
// is out.
int main(void) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0) return 1;
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(1, buffer + done, (size_t)(n - done));
            if (w <= 0) return 2;
            done += w;
        }
    }
}
