// Sleeps for the nanoseconds given as its argument and prints how long the monotonic clock says
// it slept; then exits with the status given as its second argument.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    long long ns = argc > 1 ? atoll(argv[1]) : 1000000;
    struct timespec a, b, d = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    clock_gettime(CLOCK_MONOTONIC, &a);
    struct timespec again;
    clock_gettime(CLOCK_MONOTONIC, &again);
    if (again.tv_sec != a.tv_sec || again.tv_nsec != a.tv_nsec) return 9;
    nanosleep(&d, NULL);
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%lld\n", (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec));
    return argc > 2 ? atoi(argv[2]) : 0;
}
