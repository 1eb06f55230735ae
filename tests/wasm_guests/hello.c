// Prints its arguments, one a line, then its environment.
#include <stdio.h>

extern char** environ;

int main(int argc, char** argv) {
    for (int i = 0; i < argc; i++) printf("arg %d: %s\n", i, argv[i]);
    for (char** e = environ; *e != NULL; e++) printf("env %s\n", *e);
    return 0;
}
