// Preloaded into the engine's benchmark driver, it turns every flush to stable storage into a no-op, so the
// driver runs exactly as it does otherwise, only without waiting for the disk. What the engine reaches with
// it is its ceiling with durability set aside: the share of a scenario's time that its syncs take. Never
// for anything but a benchmark.

#include <unistd.h>

int fsync(int fd) {
    (void)fd;
    return 0;
}

int fdatasync(int fd) {
    (void)fd;
    return 0;
}

int syncfs(int fd) {
    (void)fd;
    return 0;
}
