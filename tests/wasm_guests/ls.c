// Lists the directory it started in (the preopen descriptor 3), one name a line.
#include <dirent.h>
#include <stdio.h>

int main(void) {
    DIR* d = fdopendir(3);
    if (d == NULL) {
        perror("fdopendir");
        return 1;
    }
    for (struct dirent* e; (e = readdir(d)) != NULL;) printf("%s\n", e->d_name);
    return 0;
}
