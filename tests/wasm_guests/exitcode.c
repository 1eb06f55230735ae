// Ends with the status given as its argument, as a C program returning it from main does.
#include <stdlib.h>

int main(int argc, char** argv) { return argc > 1 ? atoi(argv[1]) : 0; }
