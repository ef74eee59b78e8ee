#pragma once

#include "QuillmereCore/FileDescriptor.h"

#include <fcntl.h>
#include <optional>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The C library's own file functions, and the few helpers the power-loss recorder reads and changes the disk
// with: nothing done through them is recorded.
namespace quillmere::testing::powerloss {

// The functions the interposed ones forward to, found with dlsym(RTLD_NEXT).
struct RealCalls {
    decltype(::openat)* openat;
    decltype(::fopen64)* fopen;
    decltype(::mkdirat)* mkdirat;
    decltype(::renameat2)* renameat2;
    decltype(::linkat)* linkat;
    decltype(::unlinkat)* unlinkat;
    decltype(::symlinkat)* symlinkat;
    decltype(::fsync)* fsync;
    decltype(::fdatasync)* fdatasync;
    decltype(::syncfs)* syncfs;
    decltype(::sync)* sync;
};
const RealCalls& real();

// While one lives, the file calls of its thread are the recorder's own: the interposed functions pass them
// straight to the C library.
class Nested {
public:
    Nested();
    ~Nested();
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

    static bool onThisThread();
};

// A folder in `directory`, not through a link; invalid when it cannot be opened.
FileDescriptor openFolderAt(int directory, const char* name);
// Where an open item is now, as the kernel tells it.
std::string pathOf(int fd);
// `path` from `directory` as an absolute path.
std::string describe(int directory, const char* path);
// The names in an open folder, without "." and "..".
std::vector<std::string> namesIn(int folderFD);
std::string readAll(int fd);
std::string readFileAt(int directory, const char* name);
// The item itself (a link is not followed); nullopt when nothing is there.
std::optional<struct stat> statusAt(int directory, const char* path);

} // namespace quillmere::testing::powerloss
