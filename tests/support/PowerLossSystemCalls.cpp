/*
 * Gives the recorder direct access to the C library and small helpers for reading the disk. real()
 * looks up the library's functions once, and the helpers open files through it so that these opens
 * bypass the interposed ones. Nested keeps a count for each thread that tells the interposed
 * functions to stand aside.
 */
#include "support/PowerLossSystemCalls.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <dlfcn.h>
#include <string_view>

namespace quillmere::testing::powerloss {

namespace {

// Above 0 while the recorder works on this thread.
thread_local int nesting = 0;

// RTLD_NEXT searches the objects loaded after this one, which skips the interposing definitions;
// calling the function by name could lead back into them.
template <typename Function>
Function* lookUp(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        ::_exit(127); // no C library function to forward to: nothing can work
    }
    return reinterpret_cast<Function*>(found);
}

} // namespace

const RealCalls& real() {
    // Filled once, on first use, even with several threads. The order must match the fields of
    // RealCalls; fopen64 fills the field called `fopen`.
    static const RealCalls calls{
        lookUp<decltype(::openat)>("openat"),       lookUp<decltype(::fopen64)>("fopen64"),
        lookUp<decltype(::mkdirat)>("mkdirat"),     lookUp<decltype(::renameat2)>("renameat2"),
        lookUp<decltype(::linkat)>("linkat"),       lookUp<decltype(::unlinkat)>("unlinkat"),
        lookUp<decltype(::symlinkat)>("symlinkat"), lookUp<decltype(::fsync)>("fsync"),
        lookUp<decltype(::fdatasync)>("fdatasync"), lookUp<decltype(::syncfs)>("syncfs"),
        lookUp<decltype(::sync)>("sync"),
    };
    return calls;
}

// A count and not a flag, so that the end of an inner Nested leaves the outer one in force.
Nested::Nested() {
    ++nesting;
}

Nested::~Nested() {
    --nesting;
}

bool Nested::onThisThread() {
    return nesting > 0;
}

FileDescriptor openFolderAt(int directory, const char* name) {
    return FileDescriptor(real().openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
}

std::string pathOf(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the length it returns bounds the string.
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    return length < 0 ? link : std::string(buffer, static_cast<std::size_t>(length));
}

std::string describe(int directory, const char* path) {
    if (path[0] == '/') {
        return path;
    }
    if (directory == AT_FDCWD) {
        char buffer[PATH_MAX];
        return std::string(::getcwd(buffer, sizeof buffer) ? buffer : ".") + "/" + path;
    }
    return pathOf(directory) + "/" + path;
}

std::vector<std::string> namesIn(int folderFD) {
    std::vector<std::string> names;
    // Opens the folder anew because closedir closes the descriptor it was given, and a duplicate
    // would share its read position with `folderFD`. A folder that cannot be opened gives an empty
    // list.
    const int copy = real().openat(folderFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (copy < 0) {
        return names;
    }
    DIR* directory = ::fdopendir(copy);
    if (directory == nullptr) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(directory);
    return names;
}

// pread leaves the descriptor's own position alone. A file of 150000 bytes arrives as 65536, 65536
// and 18928, and then a count of 0 ends the loop; a read error other than EINTR also ends it, with
// what was read so far.
std::string readAll(int fd) {
    std::string contents;
    char buffer[1 << 16];
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return contents;
        }
        contents.append(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
}

std::string readFileAt(int directory, const char* name) {
    // O_NOFOLLOW makes the open fail on a link, which gives an empty string just as a missing file
    // does.
    const FileDescriptor fd(real().openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    return fd ? readAll(fd.get()) : std::string();
}

std::optional<struct stat> statusAt(int directory, const char* path) {
    struct stat status {};
    if (::fstatat(directory, path, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return status;
}

} // namespace quillmere::testing::powerloss
