/* The way in for the interposed C library functions of a test executable that records file changes
 * (support/powerloss/FileSystemInterposer.c): each function here performs the call through the C library,
 * recording it when a PowerLossFileSystem records and the call touches its roots. Plain C, so that the
 * interposer's definitions need not match the C++ exception specifications of the system headers. */
#ifndef QUILLMERE_POWER_LOSS_INTERPOSITION_H
#define QUILLMERE_POWER_LOSS_INTERPOSITION_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int quillmere_powerloss_openat(int directory, const char* path, int flags, mode_t mode);
FILE* quillmere_powerloss_fopen(const char* path, const char* mode);
int quillmere_powerloss_mkdirat(int directory, const char* path, mode_t mode);
int quillmere_powerloss_renameat(int fromDirectory, const char* from, int toDirectory, const char* to,
                                 unsigned flags);
int quillmere_powerloss_linkat(int fromDirectory, const char* from, int toDirectory, const char* to,
                               int flags);
int quillmere_powerloss_unlinkat(int directory, const char* path, int flags);
int quillmere_powerloss_remove(const char* path);
int quillmere_powerloss_symlinkat(const char* target, int directory, const char* path);
/* fsync, or fdatasync when `dataOnly`: the model counts them alike. */
int quillmere_powerloss_fsync(int fd, int dataOnly);
int quillmere_powerloss_syncfs(int fd);
void quillmere_powerloss_sync(void);

/* How the file system answers (setFileSystemAnswers in PowerLossFileSystem.h): whether statx gives a birth
 * time, FS_IOC_GETVERSION a generation, renameat2 takes RENAME_NOREPLACE, link makes links, chmod keeps
 * modes. */
int quillmere_powerloss_gives_birth_time(void);
int quillmere_powerloss_gives_generation(void);
int quillmere_powerloss_takes_no_replace(void);
int quillmere_powerloss_makes_links(void);
int quillmere_powerloss_keeps_modes(void);

/* Around every call that changes file data without changing names (write, pwrite, ftruncate, fallocate
 * ...): once a cut has begun, begin waits for ever, and the cut waits for the calls under way to end. The
 * token goes back to end. */
void* quillmere_powerloss_data_change_begin(void);
void quillmere_powerloss_data_change_end(void* token);

#ifdef __cplusplus
}
#endif

#endif
