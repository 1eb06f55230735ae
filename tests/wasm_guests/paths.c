// The WASI path functions through wasi-libc, and path_chmod of the module tarnwick: each step
// prints its result and the errno (WASI's numbering) of a failure.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wasi/api.h>

// Takes files and directories through creation, renaming, opening, time changes and removal; each
// step relies on what earlier ones left, so the order must be kept. Calls through the libc report
// by result(), while the raw __wasi_ calls and tw_path_chmod return their code directly and it is
// printed as it is. Raw paths are relative to a descriptor, 3 for the start directory and 4 for
// "/". The names link and kept.txt are used but not created here.
__attribute__((import_module("tarnwick"), import_name("path_chmod"))) int32_t tw_path_chmod(const char* path,
                                                                                            uint32_t length,
                                                                                            uint32_t mode);

// wasi-libc resolves every path through the last preopen that matches it, and both preopens (the
// start directory "." and "/") match every path: the guest names its files absolutely.
#define W "/tmp/work/"

// Every success prints as 0, so descriptor numbers stay out of the output. errno is shown only
// after a failure, because a successful call may leave an old value in it.
static void result(const char* what, int r) { printf("%s %d errno %d\n", what, r < 0 ? -1 : 0, r < 0 ? errno : 0); }

// Names are printed in the order readdir gives them, without sorting.
static void list(const char* path) {
    DIR* d = opendir(path);
    if (d == NULL) {
        printf("opendir %s errno %d\n", path, errno);
        return;
    }
    printf("%s:", path);
    struct dirent* e;
    while ((e = readdir(d)) != NULL) printf(" %s", e->d_name);
    printf("\n");
    closedir(d);
}

int main(void) {
    int fd = open(W "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
    result("create", fd);
    write(fd, "data\n", 5);
    close(fd);
    result("create again", open(W "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644));
    result("mkdir", mkdir(W "dir", 0755));
    result("mkdir again", mkdir(W "dir", 0755));
    // From here on new.txt is gone, and the next rename and open use it as a missing name.
    result("rename", rename(W "new.txt", W "dir/moved.txt"));
    result("rename missing", rename(W "new.txt", W "dir/other.txt"));
    result("open missing", open(W "new.txt", O_RDONLY));
    result("open file as directory", open(W "dir/moved.txt", O_RDONLY | O_DIRECTORY));
    result("open missing as directory", open(W "nothing", O_RDONLY | O_DIRECTORY));
    result("rmdir not empty", rmdir(W "dir"));
    list(W "dir");
    // rename replaces its destination: a directory there is never entered.
    close(open(W "other.txt", O_WRONLY | O_CREAT, 0644));
    mkdir(W "empty", 0755);
    mkdir(W "spare", 0755);
    result("rename onto a directory", rename(W "other.txt", W "empty"));
    // The destination is the very directory that holds the source.
    result("rename onto its own directory", rename(W "dir/moved.txt", W "dir"));
    result("rename onto a full directory", rename(W "empty", W "dir"));
    // A directory may replace an empty one, so spare takes the place of empty; dir, which holds
    // moved.txt, was the full case above.
    result("rename onto an empty directory", rename(W "empty", W "spare"));
    list(W "spare");
    list(W "dir");
    unlink(W "other.txt");
    rmdir(W "spare");
    int at_root = -1;
    // The path has no leading slash because it is relative to the preopen. If the open fails,
    // at_root is still -1 and the close prints -1.
    printf("open below / %d", __wasi_path_open(4, 0, "tmp/work/dir", __WASI_OFLAGS_DIRECTORY, ~0ull, ~0ull, 0,
                                                  (__wasi_fd_t*)&at_root));
    printf(" %d\n", close(at_root));
    struct stat st;
    result("stat", stat(W "dir/moved.txt", &st));
    printf("size %lld regular %d\n", (long long)st.st_size, S_ISREG(st.st_mode));
    char target[8];
    // readlink cuts the target to 3 bytes and adds no terminating zero, so the print needs its own
    // limit of 3.
    ssize_t n = readlink(W "link", target, 3);
    printf("readlink %zd %.3s errno %d\n", n, n < 0 ? "" : target, n < 0 ? errno : 0);
    result("lstat", lstat(W "link", &st));
    printf("link %d\n", S_ISLNK(st.st_mode));
    struct timespec times[2] = {{1, 500000000}, {1, 500000000}};
    result("utimensat", utimensat(AT_FDCWD, W "dir/moved.txt", times, 0));
    stat(W "dir/moved.txt", &st);
    printf("mtime %lld.%09ld\n", (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Only the access time moves, from 500 to 501 milliseconds, so the two times now differ.
    times[0].tv_nsec = 501000000;
    result("access time in another millisecond", utimensat(AT_FDCWD, W "dir/moved.txt", times, 0));
    // Raw times are in nanoseconds: 1500000000 is second 1.5. The flag asks for the access time
    // alone.
    printf("access time alone %d\n",
           __wasi_path_filestat_set_times(3, 1, "dir/moved.txt", 1500000000, 0, __WASI_FSTFLAGS_ATIM));
    result("times below /dev", utimensat(AT_FDCWD, "/dev/null", NULL, 0));
    // The length counts the 8 bytes of the name without its zero, and the mode carries the regular
    // file type bits above 0600.
    printf("chmod %d\n", tw_path_chmod("kept.txt", 8, 0100600));
    printf("chmod empty %d\n", tw_path_chmod("", 0, 0600));
    result("unlink", unlink(W "dir/moved.txt"));
    result("unlink again", unlink(W "dir/moved.txt"));
    result("unlink a directory", unlink(W "dir"));
    result("rmdir", rmdir(W "dir"));
    result("rmdir missing", rmdir(W "dir"));
    // Raw path_open: flags the libc would not pass.
    close(open(W "plain.txt", O_WRONLY | O_CREAT, 0644));
    __wasi_fd_t opened = 0;
    printf("trunc on a directory %d\n", __wasi_path_open(3, 0, ".", __WASI_OFLAGS_TRUNC, ~0ull, ~0ull, 0, &opened));
    // The four defined open flags take the bits 1 to 8, so 16 is the first undefined one.
    printf("oflags 16 %d\n", __wasi_path_open(3, 0, "plain.txt", 16, ~0ull, ~0ull, 0, &opened));
    printf("dsync %d\n", __wasi_path_open(3, 0, "plain.txt", 0, ~0ull, ~0ull, 2, &opened));
    printf("no rights %d\n", __wasi_path_open(3, 0, "plain.txt", 0, 0, 0, 0, &opened));
    printf("not a descriptor %d\n", __wasi_path_open(77, 0, "plain.txt", 0, ~0ull, ~0ull, 0, &opened));
    printf("empty path %d\n", __wasi_path_open(3, 0, "", 0, ~0ull, ~0ull, 0, &opened));
    // The loop below never closes what it opens and stops at the first error, so it has to come
    // last: it may leave no descriptor for anything after it.
    int dirs = 0, r = 0;
    while ((r = __wasi_path_open(3, 0, ".", 0, ~0ull, ~0ull, 0, &opened)) == 0) ++dirs;
    printf("directories %d then %d\n", dirs, r);
    return 0;
}
