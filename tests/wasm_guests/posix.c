// The POSIX functions of tarnwick_posix_v1 from a guest: argv[1] names a scenario, which prints
// what it saw, one fact a line.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Runs the scenario named by argv[1] and returns its result as the exit status. Most host calls
// print their return code directly, while the helpers spawn and wait_for speak up only on failure.
// Two scenarios span two runs of this same program: exec replaces itself with after-exec, and
// flock starts flock-child. Output is buffered in the guest, so it is flushed where a child shares
// standard output or where the program is about to be replaced.
#define POSIX(name) __attribute__((import_module("tarnwick_posix_v1"), import_name(#name)))

POSIX(descriptor_open) int32_t tw_open(int32_t dirfd, const char* path, uint32_t flags, uint32_t mode);
POSIX(descriptor_control) int32_t tw_control(int32_t fd, uint32_t command, uint32_t arg, uint32_t* result);
POSIX(descriptor_flock) int32_t tw_flock(int32_t fd, uint32_t operation);
POSIX(umask) int32_t tw_umask(uint32_t mask);
POSIX(cwd_get) int32_t tw_cwd_get(char* buffer, uint32_t length);
// The path comes with a length that leaves out its zero, and the resulting directory is written to
// the buffer.
POSIX(cwd_set) int32_t tw_cwd_set(const char* path, uint32_t length, char* buffer, uint32_t buffer_length);
POSIX(process_identity) int32_t tw_identity(uint32_t which);
POSIX(process_pipe) int32_t tw_pipe(uint32_t flags, uint32_t* read_end, uint32_t* write_end);
// Arrays are passed with explicit counts. In flags, 1 is used for names without a slash and 2 goes
// with default_set, a mask in which bit n stands for signal n.
POSIX(process_spawn)
int32_t tw_spawn(const char* path, const char* const* argv, uint32_t argc, const char* const* envp, uint32_t envc,
                 const void* actions, uint32_t action_count, uint32_t flags, uint32_t default_set, uint32_t* pid);
POSIX(process_wait) int32_t tw_wait(int32_t pid, uint32_t options, uint32_t* status, uint32_t* child);
POSIX(process_kill) int32_t tw_kill(int32_t pid, uint32_t signal);
POSIX(process_signal_disposition) int32_t tw_disposition(uint32_t signal, uint32_t disposition);
POSIX(process_exec)
int32_t tw_exec(const char* path, const char* const* argv, uint32_t argc, const char* const* envp, uint32_t envc,
                uint32_t mode);

// The trailing underscores keep these names apart from the macros of fcntl.h. Reading and writing
// are separate bits, 0x4000000 and 0x10000000, and O_RDWR_ is both; a value with neither asks for
// no access.
enum {
    O_APPEND_ = 0x1, O_NONBLOCK_ = 0x4, O_CREAT_ = 0x1000, O_DIRECTORY_ = 0x2000, O_EXCL_ = 0x4000,
    O_TRUNC_ = 0x8000, O_CLOEXEC_ = 0x80000, O_NOFOLLOW_ = 0x1000000, O_RDONLY_ = 0x4000000,
    O_WRONLY_ = 0x10000000, O_RDWR_ = 0x14000000,
};
// Used in place of a directory descriptor to resolve a path against the current directory.
enum { CUR = -2 };

// One step for the child to carry out before it starts: kind 1 closes fd, kind 2 duplicates fd
// onto new_fd, and kind 4 opens path as fd. It is six 32-bit words without padding, and path holds
// a guest address, which fits because wasm32 pointers have 32 bits.
struct action {
    uint32_t kind, fd, new_fd, flags, mode, path;
};

// Despite the name there is one entry, and spawn passes a count of 1; the closing 0 is not
// counted.
static const char* const kNoEnv[] = {"PATH=/bin:/usr/bin", 0};

// On failure it prints the code and still returns pid, which is 0 unless the host wrote to it.
static uint32_t spawn(const char* path, const char* const* argv, uint32_t argc, const struct action* actions,
                      uint32_t count, uint32_t flags) {
    uint32_t pid = 0;
    int32_t r = tw_spawn(path, argv, argc, kNoEnv, 1, actions, count, flags, 0, &pid);
    if (r != 0) printf("spawn %s: %d\n", path, r);
    return pid;
}

// The status starts at 0xFFFF, so a wait that writes nothing cannot pass for a clean exit. The
// result is the raw status with the exit code above the low 8 bits: a child that exits with 3
// gives 768.
static uint32_t wait_for(int32_t pid) {
    uint32_t status = 0xFFFF, child = 0;
    int32_t r = tw_wait(pid, 0, &status, &child);
    if (r != 0) printf("wait: %d\n", r);
    return status;
}

// Reads until end of data, which on a pipe comes only once every write end is closed. The bytes go
// through the stdout buffer, so they keep their order with printf.
static void cat_fd(int fd) {
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, (size_t)n, stdout);
}

static int scenario(const char* name, int argc, char** argv) {
    if (strcmp(name, "spawn") == 0) {
        const char* const args[] = {"sh", "-c", "exit 3", 0};
        uint32_t pid = spawn("sh", args, 3, 0, 0, 1);
        printf("child is not me: %d\n", (int32_t)pid != tw_identity(0));
        printf("status %u\n", wait_for((int32_t)pid));
        const char* const killed[] = {"sleep", "100", 0};
        pid = spawn("/bin/sleep", killed, 2, 0, 0, 0);
        uint32_t status = 7, child = 9;
        printf("nohang %d child %u status %u\n", tw_wait(-1, 1, &status, &child), child, status);
        printf("kill %d\n", tw_kill((int32_t)pid, 15));
        // -1 accepts any child. Only the killed sleep is left, since the first child was already
        // waited for, and after this there is none.
        printf("status %u\n", wait_for(-1));
        printf("no children %d\n", tw_wait(-1, 0, &status, &child));
        return 0;
    }
    if (strcmp(name, "pipes") == 0) {
        uint32_t ends[2];
        // Guest to shell: the child's standard input is the read end.
        printf("pipe %d\n", tw_pipe(0, &ends[0], &ends[1]));
        fflush(stdout);
        // The pipe was made without close-on-exec, so the child inherits both ends. It must close
        // its copy of the write end, or tr would hold its own input open and never see the end.
        struct action to_child[] = {{2, ends[0], 0, 0, 0, 0}, {1, ends[1], 0, 0, 0, 0}};
        const char* const tr[] = {"tr", "a-z", "A-Z", 0};
        uint32_t pid = spawn("tr", tr, 3, to_child, 2, 1);
        close((int)ends[0]);
        write((int)ends[1], "hello guest\n", 12);
        // Closing the last write end is what ends the input of tr; waiting before this would block
        // for good.
        close((int)ends[1]);
        printf("tr status %u\n", wait_for((int32_t)pid));
        fflush(stdout);
        // Shell to guest: the child's standard output is the write end.
        tw_pipe(0x80000, &ends[0], &ends[1]);
        // This pipe is close-on-exec, so the child needs no close steps: only the duplicate on
        // descriptor 1 remains in it.
        struct action from_child[] = {{2, ends[1], 1, 0, 0, 0}};
        const char* const sh[] = {"sh", "-c", "echo from the shell; seq 3", 0};
        pid = spawn("sh", sh, 3, from_child, 1, 1);
        // The guest's own write end has to go first, or cat_fd would wait for more data after the
        // shell has ended.
        close((int)ends[1]);
        cat_fd((int)ends[0]);
        printf("sh status %u\n", wait_for((int32_t)pid));
        // The child's output goes to a file it opens itself.
        static const char out_path[] = "spawned.txt";
        // The child opens the file directly as descriptor 1, so echo writes to it without the
        // guest holding a descriptor.
        struct action to_file[] = {{4, 1, 0, O_WRONLY_ | O_CREAT_ | O_TRUNC_, 0600, (uint32_t)(uintptr_t)out_path}};
        const char* const echo[] = {"echo", "into a file", 0};
        printf("echo status %u\n", wait_for((int32_t)spawn("echo", echo, 2, to_file, 1, 1)));
        return 0;
    }
    if (strcmp(name, "open") == 0) {
        // tw_umask returns the mask it replaces. With 022 in place, the 0666 below creates a file
        // with mode 0644.
        printf("umask was %o\n", tw_umask(022));
        int32_t fd = tw_open(CUR, "made.txt", O_WRONLY_ | O_CREAT_ | O_EXCL_, 0666);
        // Prints whether the number lies above 4 rather than the number itself: 0 to 2 are the
        // standard streams, and 3 and 4 the preopens.
        printf("created %d\n", fd > 4);
        write(fd, "one\n", 4);
        close(fd);
        printf("again exclusive %d\n", tw_open(CUR, "made.txt", O_RDONLY_ | O_CREAT_ | O_EXCL_, 0600));
        fd = tw_open(CUR, "made.txt", O_WRONLY_ | O_APPEND_, 0);
        write(fd, "two\n", 4);
        close(fd);
        // Without the exclusive flag O_CREAT_ simply opens the existing file, so this prints "one"
        // and the appended "two".
        fd = tw_open(CUR, "made.txt", O_RDONLY_ | O_CREAT_, 0600);
        cat_fd(fd);
        close(fd);
        fd = tw_open(CUR, "made.txt", O_RDWR_ | O_TRUNC_, 0);
        write(fd, "three\n", 6);
        close(fd);
        fd = tw_open(CUR, "/dev/null", O_WRONLY_ | O_CREAT_, 0);
        printf("dev null %d\n", fd > 4);
        close(fd);
        // Flags of 0 carry neither access bit.
        printf("no access %d\n", tw_open(CUR, "made.txt", 0, 0));
        printf("unknown flag %d\n", tw_open(CUR, "made.txt", O_RDONLY_ | 0x20, 0));
        // 0x1000 is one more than 07777, the largest value made of permission and special bits.
        printf("mode too large %d\n", tw_open(CUR, "made.txt", O_RDONLY_, 0x1000));
        printf("not a directory %d\n", tw_open(CUR, "made.txt", O_RDONLY_ | O_DIRECTORY_, 0));
        printf("missing %d\n", tw_open(CUR, "nothing/here", O_RDONLY_, 0));
        printf("link no follow %d\n", tw_open(CUR, "link.txt", O_RDONLY_ | O_NOFOLLOW_, 0));
        // Prints the 022 set at the start and tries to set every bit; the next call then prints
        // how much of 07777 was kept.
        printf("umask now %o\n", tw_umask(07777));
        printf("umask bounded %o\n", tw_umask(022));
        return 0;
    }
    if (strcmp(name, "dup") == 0) {
        // Commands used below: 1 reads the close-on-exec mark, 2 sets it, 3 duplicates to the
        // lowest free number from arg up, 5 duplicates onto arg, and 6 does the same with
        // close-on-exec.
        uint32_t got = 99;
        int32_t fd = tw_open(CUR, "dup.txt", O_WRONLY_ | O_CREAT_ | O_TRUNC_, 0644);
        printf("lowest from 3: %d %u\n", tw_control(fd, 3, 3, &got), got);
        printf("cloexec of it: %d", tw_control((int32_t)got, 1, 0, &got));
        printf(" %u\n", got);
        printf("onto 4: %d\n", tw_control(fd, 5, 4, &got));
        // Source and target are the same descriptor here, a case that command 6 has to treat apart
        // from a real duplication.
        printf("same with cloexec: %d\n", tw_control(fd, 6, (uint32_t)fd, &got));
        printf("past 260: %d\n", tw_control(fd, 3, 261, &got));
        printf("bad command: %d\n", tw_control(fd, 7, 10, &got));
        printf("bad fd: %d\n", tw_control(200, 1, 0, &got));
        printf("set cloexec: %d", tw_control(fd, 2, 1, &got));
        tw_control(fd, 1, 0, &got);
        printf(" %u\n", got);
        printf("onto 100 with cloexec: %d %u\n", tw_control(fd, 6, 100, &got), got);
        fflush(stdout);
        // With descriptor 1 closed, the flush of the next line has nowhere to write and its text
        // is dropped. What was printed before is already out because of the flush above.
        close(1);
        printf("lost\n");
        fflush(stdout);
        // The duplication runs before printf writes anything, so this line itself goes to dup.txt
        // and not to the former standard output.
        printf("onto 1: %d\n", tw_control(fd, 5, 1, &got));
        fflush(stdout);
        return 0;
    }
    if (strcmp(name, "cwd") == 0) {
        char buf[64];
        printf("get %d %s\n", tw_cwd_get(buf, sizeof buf), buf);
        printf("exact size %d\n", tw_cwd_get(buf, 4));
        // The 11 bytes contain a step back and a doubled slash, so the path names the same
        // directory as plain "sub".
        printf("set %d %s\n", tw_cwd_set("sub/..//sub", 11, buf, sizeof buf), buf);
        tw_cwd_get(buf, sizeof buf);
        printf("get %s\n", buf);
        // "/usr/bin" needs 9 bytes with its zero and the buffer offers 5. The get that follows
        // shows which directory is current after the call.
        printf("too small %d\n", tw_cwd_set("/usr/bin", 8, buf, 5));
        tw_cwd_get(buf, sizeof buf);
        printf("unchanged %s\n", buf);
        printf("missing %d\n", tw_cwd_set("nope", 4, buf, sizeof buf));
        printf("empty %d\n", tw_cwd_set("", 0, buf, sizeof buf));
        // The name is resolved against the directory set above, so the file appears in sub.
        int32_t fd = tw_open(CUR, "here.txt", O_WRONLY_ | O_CREAT_, 0644);
        printf("opened relative %d\n", fd > 4);
        return 0;
    }
    if (strcmp(name, "errors") == 0) {
        uint32_t a = 0, b = 0, pid = 0;
        uint32_t pair[2];
        printf("identity 2: %d\n", tw_identity(2));
        printf("kill all: %d\n", tw_kill(-1, 15));
        printf("kill 99: %d\n", tw_kill(tw_identity(0), 99));
        // Signal 0 delivers nothing and only asks whether the process exists.
        printf("probe missing: %d\n", tw_kill(12345, 0));
        printf("probe self: %d\n", tw_kill(tw_identity(0), 0));
        printf("probe group: %d\n", tw_kill(0, 0));
        printf("ignore KILL: %d\n", tw_disposition(9, 1));
        printf("bad disposition: %d\n", tw_disposition(13, 2));
        printf("unknown signal: %d\n", tw_disposition(3, 1));
        printf("wait pgroup: %d\n", tw_wait(0, 0, &a, &b));
        printf("wait without children: %d\n", tw_wait(-1, 0, &a, &b));
        // The second result address lies 2 bytes into the first slot, so the two 4-byte results
        // would overlap.
        printf("pipe close slots: %d\n", tw_pipe(0, &pair[0], (uint32_t*)((char*)&pair[0] + 2)));
        printf("pipe bad flags: %d\n", tw_pipe(1, &pair[0], &pair[1]));
        const char* const args[] = {"true", 0};
        printf("argc 0: %d\n", tw_spawn("/bin/true", args, 0, 0, 0, 0, 0, 0, 0, &pid));
        // The count is one past 64, and the action pointer is null.
        printf("65 actions: %d\n", tw_spawn("/bin/true", args, 1, 0, 0, 0, 65, 0, 0, &pid));
        // default_set names signal 1, but flag 2, which goes with that mask, is missing. The two
        // calls below pass the flag, with bit 0 for signal 0 and bit 9 for KILL.
        printf("set without flag: %d\n", tw_spawn("/bin/true", args, 1, 0, 0, 0, 0, 0, 2, &pid));
        printf("signal 0: %d\n", tw_spawn("/bin/true", args, 1, 0, 0, 0, 0, 2, 1, &pid));
        printf("reset KILL: %d\n", tw_spawn("/bin/true", args, 1, 0, 0, 0, 0, 2, 1u << 9, &pid));
        // The open step has O_CREAT_ but neither access bit.
        struct action no_access = {4, 5, 0, O_CREAT_, 0644, (uint32_t)(uintptr_t) "x"};
        printf("open without access: %d\n", tw_spawn("/bin/true", args, 1, 0, 0, &no_access, 1, 0, 0, &pid));
        struct action onto_4 = {2, 1, 4, 0, 0, 0};
        printf("dup onto 4: %d\n", tw_spawn("/bin/true", args, 1, 0, 0, &onto_4, 1, 0, 0, &pid));
        struct action kind_6 = {6, 1, 1, 0, 0, 0};
        printf("kind 6: %d\n", tw_spawn("/bin/true", args, 1, 0, 0, &kind_6, 1, 0, 0, &pid));
        const char* const bad_env[] = {"=x", 0};
        printf("empty name: %d\n", tw_spawn("/bin/true", args, 1, bad_env, 1, 0, 0, 0, 0, &pid));
        printf("missing program: %d\n", tw_spawn("/bin/none-such", args, 1, 0, 0, 0, 0, 0, 0, &pid));
        printf("empty path: %d\n", tw_spawn("", args, 1, 0, 0, 0, 0, 0, 0, &pid));
        // Static storage is zeroed, so filling all but the last byte leaves a string of 69999
        // characters. Passed twice, it comes to 140000 bytes with the zeros.
        static char big[70000];
        memset(big, 'x', sizeof big - 1);
        const char* const two[] = {big, big, 0};
        printf("too many bytes: %d\n", tw_spawn("/bin/true", two, 2, 0, 0, 0, 0, 0, 0, &pid));
        // This must come before the write to the broken pipe below: with the default action, the
        // signal would end the guest before write could return an error.
        printf("ignore PIPE: %d\n", tw_disposition(13, 1));
        uint32_t marked = 0;
        // 0x80004 combines close-on-exec, 0x80000, with non-blocking, 0x4; the next lines read
        // both back.
        tw_pipe(0x80004, &pair[0], &pair[1]);
        tw_control((int32_t)pair[0], 1, 0, &marked);
        printf("cloexec %u", marked);
        tw_control((int32_t)pair[1], 1, 0, &marked);
        printf(" %u nonblocking %d\n", marked, (fcntl((int)pair[0], F_GETFL) & O_NONBLOCK) != 0);
        char byte;
        // The pipe is empty but its write end is still open, so a blocking read would wait here
        // for good; a non-blocking one returns at once.
        ssize_t got = read((int)pair[0], &byte, 1);
        printf("empty %zd errno %d\n", got, got < 0 ? errno : 0);
        // With the only read end closed, the next write has no reader.
        close((int)pair[0]);
        ssize_t put = write((int)pair[1], "x", 1);
        printf("broken pipe %zd errno %d\n", put, put < 0 ? errno : 0);
        // The same name is given twice, and the shell prints the value it ended up with.
        const char* const envs[] = {"A=1", "A=2", 0};
        const char* const show[] = {"sh", "-c", "echo A=$A", 0};
        tw_spawn("/bin/sh", show, 3, envs, 2, 0, 0, 0, 0, &pid);
        fflush(stdout);
        wait_for((int32_t)pid);
        return 0;
    }
    if (strcmp(name, "exec") == 0) {
        uint32_t pid = (uint32_t)tw_identity(0);
        int32_t fd = tw_open(CUR, "kept.txt", O_WRONLY_ | O_CREAT_ | O_TRUNC_, 0644);
        // Differs from fd only in close-on-exec, so after the exec one number should still be open
        // and the other not.
        int32_t gone = tw_open(CUR, "gone.txt", O_WRONLY_ | O_CREAT_ | O_TRUNC_ | O_CLOEXEC_, 0644);
        // The exec replaces this program's memory, so the numbers travel to the next run as text
        // arguments.
        char fd_text[16], pid_text[16], gone_text[16];
        snprintf(fd_text, sizeof fd_text, "%d", fd);
        snprintf(pid_text, sizeof pid_text, "%u", pid);
        snprintf(gone_text, sizeof gone_text, "%d", gone);
        printf("before exec pid %u\n", pid);
        // A successful exec discards whatever is still in the stdout buffer, so it is flushed here
        // and again before the real exec.
        fflush(stdout);
        const char* const bad[] = {"x", 0};
        // Each exec in this group has something wrong with it and must return, as the program has
        // to go on to the real one.
        printf("mode 2: %d\n", tw_exec("posix.wasm", bad, 1, 0, 0, 2));
        printf("argc 0: %d\n", tw_exec("posix.wasm", bad, 0, 0, 0, 0));
        printf("missing: %d\n", tw_exec("none-such.wasm", bad, 1, 0, 0, 0));
        printf("bad module: %d\n", tw_exec("broken.wasm", bad, 1, 0, 0, 0));
        const char* const no_eq[] = {"FOO", 0};
        printf("entry without '=': %d\n", tw_exec("posix.wasm", bad, 1, no_eq, 1, 0));
        printf("not on the default path: %d\n", tw_exec("localtool", bad, 1, 0, 0, 1));
        fflush(stdout);
        const char* const args[] = {"posix.wasm", "after-exec", fd_text, pid_text, gone_text, 0};
        // FOO appears twice, and after-exec prints the value that getenv finds.
        const char* const env[] = {"FOO=first", "FOO=bar", "PATH=/bin", 0};
        int32_t r = tw_exec("posix.wasm", args, 5, env, 3, 0);
        // Reached only if the exec failed, and so the status is 1.
        printf("exec returned %d\n", r);
        return 1;
    }
    // Second half of the exec scenario: argv[2] is the kept descriptor, argv[3] the pid from
    // before and argv[4] the close-on-exec descriptor.
    if (strcmp(name, "after-exec") == 0 && argc >= 5) {
        int fd = atoi(argv[2]);
        printf("after exec same pid %d\n", (uint32_t)tw_identity(0) == (uint32_t)atoi(argv[3]));
        printf("FOO=%s PATH=%s\n", getenv("FOO"), getenv("PATH"));
        uint32_t flags = 9;
        printf("kept descriptor %d\n", tw_control(fd, 1, 0, &flags));
        printf("close-on-exec one %d\n", tw_control(atoi(argv[4]), 1, 0, &flags));
        // The descriptor was opened before the exec, so this text reaches kept.txt only if it
        // survived.
        write(fd, "written after exec\n", 19);
        return 5;
    }
    // Mode 1 looks the name up along a path, and /tmp is in the PATH passed here. The return of 1
    // is reached only when the exec fails.
    if (strcmp(name, "exec-script") == 0) {
        const char* const args[] = {"script.sh", "one", "two", 0};
        const char* const env[] = {"PATH=/bin:/usr/bin:/tmp", 0};
        printf("exec returned %d\n", tw_exec("script.sh", args, 3, env, 1, 1));
        return 1;
    }
    if (strcmp(name, "flock") == 0) {
        int32_t fd = tw_open(CUR, "lock.txt", O_RDWR_ | O_CREAT_, 0644);
        // Operations are 1 shared, 2 exclusive, 4 without waiting and 8 unlock; 3 asks for shared
        // and exclusive at once.
        printf("bad operation %d\n", tw_flock(fd, 3));
        printf("exclusive %d\n", tw_flock(fd, 2));
        const char* const args[] = {"posix.wasm", "flock-child", 0};
        uint32_t pid = spawn("./posix.wasm", args, 2, 0, 0, 0);
        fflush(stdout);
        // The second gives the child time to try the lock and then block on it. If the parent
        // unlocked too early, the child's attempt without waiting would succeed and the output
        // would change.
        struct timespec pause = {1, 0};
        nanosleep(&pause, 0);
        printf("parent unlocks %d\n", tw_flock(fd, 8));
        fflush(stdout);
        // The shift leaves the exit code, 4 when the child ran to its end.
        printf("child status %u\n", wait_for((int32_t)pid) >> 8);
        return 0;
    }
    if (strcmp(name, "flock-child") == 0) {
        // The child opens the file anew, because a flock lock belongs to the open file and a
        // shared one would not conflict.
        int32_t fd = tw_open(CUR, "lock.txt", O_RDWR_, 0);
        printf("child without waiting %d\n", tw_flock(fd, 2 | 4));
        fflush(stdout);
        // Blocks until the parent unlocks.
        printf("child waited %d\n", tw_flock(fd, 2));
        fflush(stdout);
        return 4;
    }
    if (strcmp(name, "spawn-loop") == 0 && argc >= 3) {
        const char* const args[] = {"true", 0};
        // Each child is waited for before the next starts, so at most one exists at a time, and
        // the first nonzero status ends the loop. A count of 0 or less succeeds without starting
        // any.
        for (int i = atoi(argv[2]); i > 0; --i)
            if (wait_for((int32_t)spawn("/bin/true", args, 1, 0, 0, 0)) != 0) return 1;
        return 0;
    }
    printf("unknown scenario %s\n", name);
    return 2;
}

// A missing scenario name gives 2, the same status as an unknown one.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    return scenario(argv[1], argc, argv);
}
