/* The C library's file functions, defined in the test executable so that every call of the engine and of
 * the C++ library reaches PowerLossFileSystem first (through PowerLossInterposition.h); the C library's own
 * function is found with dlsym(RTLD_NEXT). Calls that change names or sync go to the recorder; calls that
 * only change data pass its gate. Both spellings of each function are here (open and open64, and the
 * fortified __open_2 ...), so that a build with other large-file or fortify settings is caught too.
 * statx, ioctl(FS_IOC_GETVERSION), renameat2(RENAME_NOREPLACE), link and the chmod family answer as the
 * file system the test chose does (setFileSystemAnswers).
 *
 * Not caught: stdio's own writes (fwrite and the like write through the C library's internal functions);
 * the engine keeps no file it syncs behind a stdio stream. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include "support/PowerLossInterposition.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/* RTLD_NEXT searches only the objects loaded after this one, so the lookup passes over the
   functions defined here. A plain lookup could find the interposed function itself, and the call
   would then recurse without end. */
static void* next_function(const char* name) {
    void* function = dlsym(RTLD_NEXT, name);
    if (function == NULL) {
        /* _exit ends the process without atexit handlers or stdio flushing, which could otherwise
           call back into the functions of this library that could not be resolved. */
        _exit(127);
    }
    return function;
}

/* The C library's function `name`, looked up once. */
#define REAL(name)                                                                                           \
    ({                                                                                                       \
        static __typeof__(name)* cached;                                                                     \
        __typeof__(name)* function = __atomic_load_n(&cached, __ATOMIC_ACQUIRE);                             \
        if (function == NULL) {                                                                              \
            function = (__typeof__(name)*)next_function(#name);                                              \
            __atomic_store_n(&cached, function, __ATOMIC_RELEASE);                                           \
        }                                                                                                    \
        function;                                                                                            \
    })

/* Calls the C library's `name` inside the recorder's gate, keeping its errno. */
#define DATA_CHANGE(type, name, ...)                                                                         \
    do {                                                                                                     \
        void* token = quillmere_powerloss_data_change_begin();                                               \
        type result = REAL(name)(__VA_ARGS__);                                                               \
        int error = errno;                                                                                   \
        quillmere_powerloss_data_change_end(token);                                                          \
        errno = error;                                                                                       \
        return result;                                                                                       \
    } while (0)

/* O_TMPFILE shares a bit with O_DIRECTORY, so the whole pattern is compared. With a plain bit
   test, open(path, O_DIRECTORY) would count as having a mode, and an argument nobody passed would
   be read. */
static int needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* Declares `mode` in the calling function and reads it only when the flags promise one, since
   reading an absent variadic argument is undefined. `last` must be the last named parameter, as
   va_start requires. */
#define MODE_ARGUMENT(flags, last)                                                                           \
    mode_t mode = 0;                                                                                         \
    if (needs_mode(flags)) {                                                                                 \
        va_list arguments;                                                                                   \
        va_start(arguments, last);                                                                           \
        mode = va_arg(arguments, mode_t);                                                                    \
        va_end(arguments);                                                                                   \
    }

/* Opening */

int open(const char* path, int flags, ...) {
    /* open(path, O_RDONLY) sends mode 0 on; open(path, O_WRONLY | O_CREAT, 0640) sends 0640. */
    MODE_ARGUMENT(flags, flags)
    return quillmere_powerloss_openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags)
    return quillmere_powerloss_openat(AT_FDCWD, path, flags, mode);
}

/* The directory descriptor goes on as given, while open fills in AT_FDCWD. Both therefore meet in
   one recorder function, whichever way a caller names a file. */
int openat(int directory, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags)
    return quillmere_powerloss_openat(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags)
    return quillmere_powerloss_openat(directory, path, flags, mode);
}

/* The fortified headers choose this form when the caller passed no mode, so there is no variadic
   argument to read and 0 stands in for it. */
int __open_2(const char* path, int flags) {
    return quillmere_powerloss_openat(AT_FDCWD, path, flags, 0);
}

int __open64_2(const char* path, int flags) {
    return quillmere_powerloss_openat(AT_FDCWD, path, flags, 0);
}

int __openat_2(int directory, const char* path, int flags) {
    return quillmere_powerloss_openat(directory, path, flags, 0);
}

int __openat64_2(int directory, const char* path, int flags) {
    return quillmere_powerloss_openat(directory, path, flags, 0);
}

/* creat is defined as open with these three flags. Spelling them out lets the recorder see that
   the call may both make a name and empty an existing file. */
int creat(const char* path, mode_t mode) {
    return quillmere_powerloss_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode) {
    return quillmere_powerloss_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

/* The C library opens a stream's file through its internal functions, not through the open defined
   above. Without an entry of its own, a file created or emptied by mode "w" would go unrecorded. */
FILE* fopen(const char* path, const char* mode) {
    return quillmere_powerloss_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    return quillmere_powerloss_fopen(path, mode);
}

/* Names */

int mkdir(const char* path, mode_t mode) {
    return quillmere_powerloss_mkdirat(AT_FDCWD, path, mode);
}

int mkdirat(int directory, const char* path, mode_t mode) {
    return quillmere_powerloss_mkdirat(directory, path, mode);
}

/* Flags of 0 mean the ordinary rename, which replaces an existing target. */
int rename(const char* from, const char* to) {
    return quillmere_powerloss_renameat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return quillmere_powerloss_renameat(fromDirectory, from, toDirectory, to, 0);
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags) {
    /* The bit is tested, not the whole value, so the flag is refused in combination with others
       too. EINVAL is what Linux answers when a file system does not support a rename flag. The
       refusal comes before the recorder is called, so no rename is recorded; other flags, such as
       RENAME_EXCHANGE, go through. */
    if ((flags & RENAME_NOREPLACE) != 0 && !quillmere_powerloss_takes_no_replace()) {
        errno = EINVAL;
        return -1;
    }
    return quillmere_powerloss_renameat(fromDirectory, from, toDirectory, to, flags);
}

/* Goes through the linkat below, so the answer of a file system without hard links is decided in
   one place. Flags of 0 link a symbolic link itself instead of following it. */
int link(const char* from, const char* to) {
    return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
    if (!quillmere_powerloss_makes_links()) {
        /* EPERM is the Linux answer for a file system that cannot make hard links, so callers take
           the same fallback as they would there. */
        errno = EPERM;
        return -1;
    }
    return quillmere_powerloss_linkat(fromDirectory, from, toDirectory, to, flags);
}

int unlink(const char* path) {
    return quillmere_powerloss_unlinkat(AT_FDCWD, path, 0);
}

int unlinkat(int directory, const char* path, int flags) {
    return quillmere_powerloss_unlinkat(directory, path, flags);
}

/* AT_REMOVEDIR makes unlinkat remove an empty directory; without it a directory would be refused. */
int rmdir(const char* path) {
    return quillmere_powerloss_unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}

/* remove takes files and empty directories alike, so it cannot be turned into one unlinkat call
   with fixed flags. */
int remove(const char* path) {
    return quillmere_powerloss_remove(path);
}

/* The target is only text stored in the link and is not looked up here, so the directory applies
   to `path` alone. */
int symlink(const char* target, const char* path) {
    return quillmere_powerloss_symlinkat(target, AT_FDCWD, path);
}

int symlinkat(const char* target, int directory, const char* path) {
    return quillmere_powerloss_symlinkat(target, directory, path);
}

/* Identity: what a file system without birth times or inode generations answers */

int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
    int result = REAL(statx)(directory, path, flags, mask, status);
    /* The real call runs first, so its failures and all other fields stay genuine. A caller learns
       from stx_mask whether a birth time was given, so the bit is cleared. The field is zeroed as
       well, so that code reading it without checking the mask does not see the real time. */
    if (result == 0 && !quillmere_powerloss_gives_birth_time()) {
        status->stx_mask &= ~(unsigned int)STATX_BTIME;
        memset(&status->stx_btime, 0, sizeof status->stx_btime);
    }
    return result;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    /* The one argument after the request is taken as a pointer and handed on unchanged for every
       request that is not refused below. */
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == FS_IOC_GETVERSION && !quillmere_powerloss_gives_generation()) {
        /* ENOTTY is how Linux reports a request that the file does not support, so the caller sees
           a missing feature and not a failed read. */
        errno = ENOTTY;
        return -1;
    }
    return REAL(ioctl)(fd, request, argument);
}

/* Modes: what a file system that keeps none answers */

int chmod(const char* path, mode_t mode) {
    /* The refusal comes before the C library is called, so the file's mode stays as it was. fchmod
       and fchmodat repeat the test, because each calls its own C library function and does not
       pass through this one. */
    if (!quillmere_powerloss_keeps_modes()) {
        errno = ENOSYS;
        return -1;
    }
    return REAL(chmod)(path, mode);
}

int fchmod(int fd, mode_t mode) {
    if (!quillmere_powerloss_keeps_modes()) {
        errno = ENOSYS;
        return -1;
    }
    return REAL(fchmod)(fd, mode);
}

int fchmodat(int directory, const char* path, mode_t mode, int flags) {
    if (!quillmere_powerloss_keeps_modes()) {
        errno = ENOSYS;
        return -1;
    }
    return REAL(fchmodat)(directory, path, mode, flags);
}

/* Syncs */

int fsync(int fd) {
    /* The second argument tells the recorder which sync was asked for: 0 for fsync, 1 for the
       data-only fdatasync. */
    return quillmere_powerloss_fsync(fd, 0);
}

int fdatasync(int fd) {
    return quillmere_powerloss_fsync(fd, 1);
}

int syncfs(int fd) {
    return quillmere_powerloss_syncfs(fd);
}

/* sync returns nothing, so unlike the other syncs it has no way to report a failure to the caller. */
void sync(void) {
    quillmere_powerloss_sync();
}

/* Data */

ssize_t write(int fd, const void* data, size_t count) {
    /* The macro returns from this function, so nothing placed after it would run. No descriptor is
       singled out: writes to pipes and terminals pass the gate as well. The result is handed on
       untouched, so a short write, say 1000 of 4096 bytes, stays the caller's to continue. */
    DATA_CHANGE(ssize_t, write, fd, data, count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    DATA_CHANGE(ssize_t, pwrite, fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset) {
    DATA_CHANGE(ssize_t, pwrite64, fd, data, count, offset);
}

/* All the vectors are written within one pass of the gate, so the recorder cannot come between two
   of them. */
ssize_t writev(int fd, const struct iovec* vectors, int count) {
    DATA_CHANGE(ssize_t, writev, fd, vectors, count);
}

ssize_t pwritev(int fd, const struct iovec* vectors, int count, off_t offset) {
    DATA_CHANGE(ssize_t, pwritev, fd, vectors, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* vectors, int count, off64_t offset) {
    DATA_CHANGE(ssize_t, pwritev64, fd, vectors, count, offset);
}

ssize_t pwritev2(int fd, const struct iovec* vectors, int count, off_t offset, int flags) {
    DATA_CHANGE(ssize_t, pwritev2, fd, vectors, count, offset, flags);
}

ssize_t pwritev64v2(int fd, const struct iovec* vectors, int count, off64_t offset, int flags) {
    DATA_CHANGE(ssize_t, pwritev64v2, fd, vectors, count, offset, flags);
}

/* Can cut the file or extend it with zeros; either way no name changes, so the gate is enough. */
int ftruncate(int fd, off_t length) {
    DATA_CHANGE(int, ftruncate, fd, length);
}

int ftruncate64(int fd, off64_t length) {
    DATA_CHANGE(int, ftruncate64, fd, length);
}

/* Takes a path but leaves the name alone, so it belongs with the data calls and not with the
   recorded name changes. */
int truncate(const char* path, off_t length) {
    DATA_CHANGE(int, truncate, path, length);
}

int truncate64(const char* path, off64_t length) {
    DATA_CHANGE(int, truncate64, path, length);
}

/* Depending on `mode` this reserves space, extends the file or punches a hole that reads as zeros,
   so it counts as a change of data even though no bytes are passed in. */
int fallocate(int fd, int mode, off_t offset, off_t length) {
    DATA_CHANGE(int, fallocate, fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    DATA_CHANGE(int, fallocate64, fd, mode, offset, length);
}

/* Unlike its neighbours it returns the error number itself instead of -1 with errno, for example
   ENOSPC on a full disk. The macro passes that number back as the result. */
int posix_fallocate(int fd, off_t offset, off_t length) {
    DATA_CHANGE(int, posix_fallocate, fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    DATA_CHANGE(int, posix_fallocate64, fd, offset, length);
}

/* Only `out` is written. A null `offset` makes the call read from the position of `in` and move
   it; otherwise the position is taken from and stored back through the pointer. */
ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    DATA_CHANGE(ssize_t, sendfile, out, in, offset, count);
}

ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) {
    DATA_CHANGE(ssize_t, sendfile64, out, in, offset, count);
}

/* Copies between files without the data passing through a write call, so the write functions above
   would not notice it. */
ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t count,
                        unsigned int flags) {
    DATA_CHANGE(ssize_t, copy_file_range, in, inOffset, out, outOffset, count, flags);
}
