// Preloaded into the engine's benchmark driver, it notes when each flush, rename, folder creation and write
// began and ended, on which thread, and the last component of the path it concerned, then writes them out
// when the process ends: to "$QUILLMERE_PHASES_OUT.<pid>", one line a call ("thread kind begin end name",
// times in seconds on the monotonic clock). phases.py reads them back as the steps of each download. The
// calls themselves run unchanged; noting one costs a clock reading and, for a flush, a readlink. Never for
// anything but a benchmark.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { capacity = 1 << 20, nameLength = 64 };

struct Call {
    double begin;
    double end;
    int thread;
    char kind;
    char name[nameLength];
};

static struct Call calls[capacity];
static atomic_int count;

static double now(void) {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (double)time.tv_sec + (double)time.tv_nsec * 1e-9;
}

static void copyLastComponent(char* to, const char* path) {
    const char* slash = strrchr(path, '/');
    snprintf(to, nameLength, "%s", slash != NULL && slash[1] != '\0' ? slash + 1 : path);
}

static void note(char kind, double begin, const char* path) {
    const int index = atomic_fetch_add(&count, 1);
    if (index >= capacity) {
        return;
    }
    struct Call* call = &calls[index];
    call->begin = begin;
    call->end = now();
    call->thread = gettid();
    call->kind = kind;
    call->name[0] = '\0';
    if (path != NULL) {
        copyLastComponent(call->name, path);
    }
}

static void noteDescriptor(char kind, double begin, int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    target[length < 0 ? 0 : length] = '\0';
    note(kind, begin, target);
}

// The system's function that `name` stands in for, looked up at its first call.
#define NEXT(name)                                                                                           \
    ({                                                                                                       \
        static __typeof__(&name) next;                                                                       \
        if (next == NULL) {                                                                                  \
            next = (__typeof__(&name))dlsym(RTLD_NEXT, #name);                                               \
        }                                                                                                    \
        next;                                                                                                \
    })

int fsync(int fd) {
    const double begin = now();
    const int result = NEXT(fsync)(fd);
    noteDescriptor('F', begin, fd);
    return result;
}

int fdatasync(int fd) {
    const double begin = now();
    const int result = NEXT(fdatasync)(fd);
    noteDescriptor('D', begin, fd);
    return result;
}

int syncfs(int fd) {
    const double begin = now();
    const int result = NEXT(syncfs)(fd);
    noteDescriptor('Y', begin, fd);
    return result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    const double begin = now();
    const int result = NEXT(renameat)(fromFolder, from, toFolder, to);
    note('r', begin, to);
    return result;
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    const double begin = now();
    const int result = NEXT(renameat2)(fromFolder, from, toFolder, to, flags);
    note(strcmp(from, "payload") == 0 ? 'M' : 'R', begin, to);
    return result;
}

int mkdirat(int folder, const char* path, mode_t mode) {
    const double begin = now();
    const int result = NEXT(mkdirat)(folder, path, mode);
    note('K', begin, path);
    return result;
}

ssize_t pwrite(int fd, const void* bytes, size_t length, off_t offset) {
    const double begin = now();
    const ssize_t result = NEXT(pwrite)(fd, bytes, length, offset);
    note('W', begin, NULL);
    return result;
}

__attribute__((destructor)) static void writeOut(void) {
    const char* prefix = getenv("QUILLMERE_PHASES_OUT");
    int noted = atomic_load(&count);
    if (prefix == NULL || noted == 0) {
        return;
    }
    if (noted > capacity) {
        noted = capacity;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s.%d", prefix, (int)getpid());
    FILE* out = fopen(path, "w");
    if (out == NULL) {
        return;
    }
    for (int index = 0; index < noted; ++index) {
        const struct Call* call = &calls[index];
        fprintf(out, "%d %c %.6f %.6f %s\n", call->thread, call->kind, call->begin, call->end, call->name);
    }
    fclose(out);
}
