/*
 * Routes intercepted file calls either to the C library or to the active recorder. The C functions
 * at the end pass their arguments to PowerLossCalls, which asks recording() for a recorder, finds
 * out whether the call touches recorded roots, notifies the recorder and lets it carry out the
 * call. Calls that change names share onePlace and twoPlaces, syncs have a path of their own, and
 * data changes only pass through the recorder's gate. Nested marks the recorder's own work on a
 * thread, so that its file calls are not recorded in turn.
 */
#include "support/PowerLossInterposition.h"

#include "support/PowerLossFileSystem.h"
#include "support/PowerLossSystemCalls.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace quillmere::testing {

using namespace powerloss;

namespace {

// Switches for how the file system seems to answer, all on until setFileSystemAnswers changes
// them. Each is atomic by itself, but the set is not: a call on another thread during a change can
// see some old and some new values.
std::atomic<bool> givesBirthTime{true};
std::atomic<bool> givesGeneration{true};
std::atomic<bool> takesNoReplace{true};
std::atomic<bool> unrecordedSyncs{true};
std::atomic<bool> makesLinks{true};
std::atomic<bool> keepsModes{true};

// Sets errno last, since the recorder's own file calls may have overwritten it on the way. It is
// set on success too, to the error the outcome carries.
int finish(int result, int error) {
    errno = error;
    return result;
}

} // namespace

void setFileSystemAnswers(const FileSystemAnswers& answers) {
    givesBirthTime = answers.birthTime;
    givesGeneration = answers.generation;
    takesNoReplace = answers.renameNoReplace;
    unrecordedSyncs = answers.unrecordedSyncs;
    makesLinks = answers.links;
    keepsModes = answers.modes;
}

// The interposed functions' entry: each forwards to the C library unless a recorder takes the call.
struct PowerLossCalls {
    // A thread already inside the recorder gets nullptr and so goes straight to the C library;
    // without this the recorder's own file calls would be recorded again. Callers must therefore
    // treat nullptr as "forward", not as "no recorder exists".
    static PowerLossFileSystem* recording() {
        return Nested::onThisThread() ? nullptr
                                      : PowerLossFileSystem::active_.load(std::memory_order_acquire);
    }

    static std::optional<PowerLossFileSystem::Place> placeOf(PowerLossFileSystem& recorder, int directory,
                                                             const char* path) {
        // Finding the place may itself need file calls, which must not be recorded.
        const Nested nested;
        return recorder.recordedPlace(directory, path);
    }

    // A call that takes one recorded place: `record` when it touches the roots, else `forward`.
    template <typename Record, typename Forward>
    static int onePlace(int directory, const char* path, FileOperation::Kind kind, Record record,
                        Forward forward) {
        PowerLossFileSystem* recorder = recording();
        if (recorder == nullptr) {
            return forward();
        }
        const std::optional<PowerLossFileSystem::Place> place = placeOf(*recorder, directory, path);
        // Outside the roots the call runs as if there were no recorder, and notify hears nothing
        // of it.
        if (!place) {
            const Nested nested;
            return forward();
        }
        // Comes before Nested is taken, so file calls made on this thread during the notification
        // still count as the program's own. From here on `record` does the real work and `forward`
        // is not used.
        recorder->notify(kind, directory, path);
        const Nested nested;
        const PowerLossFileSystem::Outcome outcome = record(*recorder, *place);
        return finish(outcome.result, outcome.error);
    }

    // rename and link: both names must be below the roots, or neither.
    template <typename Record, typename Forward>
    static int twoPlaces(int fromDirectory, const char* from, int toDirectory, const char* to,
                         FileOperation::Kind kind, Record record, Forward forward) {
        PowerLossFileSystem* recorder = recording();
        if (recorder == nullptr) {
            return forward();
        }
        const auto source = placeOf(*recorder, fromDirectory, from);
        const auto target = placeOf(*recorder, toDirectory, to);
        if (!source && !target) {
            const Nested nested;
            return forward();
        }
        // With one name inside and one outside, the model cannot follow the item. The call is
        // still made, and a fault is noted only if it succeeded, as a failed one moved nothing.
        // errno is saved first because describing the paths makes system calls.
        if (!source || !target) {
            const Nested nested;
            const int result = forward();
            const int error = errno;
            if (result == 0) {
                const std::lock_guard lock(recorder->mutex_);
                recorder->fault("a name moved across the recorded roots' boundary: " +
                                describe(fromDirectory, from) + " -> " + describe(toDirectory, to));
            }
            return finish(result, error);
        }
        recorder->notify(kind, fromDirectory, from, toDirectory, to);
        const Nested nested;
        const PowerLossFileSystem::Outcome outcome = record(*recorder, *source, *target);
        return finish(outcome.result, outcome.error);
    }

    // `file` and `fileData` differ only in which C library function is forwarded to; a recorded
    // sync treats them alike.
    enum class Sync { file, fileData, fileSystem };

    static int sync(int fd, Sync kind) {
        PowerLossFileSystem* recorder = recording();
        const bool fileSystem = kind == Sync::fileSystem;
        // With unrecordedSyncs off, a sync that no recorder takes reports success without reaching
        // the disk.
        const auto forward = [&] {
            if (!unrecordedSyncs) {
                return 0;
            }
            return fileSystem               ? real().syncfs(fd)
                   : kind == Sync::fileData ? real().fdatasync(fd)
                                            : real().fsync(fd);
        };
        if (recorder == nullptr) {
            return forward();
        }
        struct stat status {};
        bool tracked = false;
        {
            // This block ends before notify, so that Nested covers the lookup but not the
            // notification. When fstat fails there is nothing to look up, and the descriptor goes
            // to `forward` as it came.
            const Nested nested;
            if (::fstat(fd, &status) != 0) {
                return forward();
            }
            // A file system counts as tracked when at least one root lies on its device; a single
            // file or folder must be known to the recorder itself.
            tracked = fileSystem ? std::any_of(recorder->roots_.begin(), recorder->roots_.end(),
                                               [&](const auto& root) {
                                                   return root.second.device ==
                                                          static_cast<std::uint64_t>(status.st_dev);
                                               })
                                 : recorder->isTracked(PowerLossFileSystem::keyOf(status));
            if (!tracked) {
                return forward();
            }
        }
        recorder->notify(fileSystem ? FileOperation::Kind::syncFileSystem : FileOperation::Kind::sync, fd,
                         nullptr);
        const Nested nested;
        const PowerLossFileSystem::Outcome outcome =
            fileSystem ? recorder->recordSyncFileSystem(static_cast<std::uint64_t>(status.st_dev))
                       : recorder->recordSync(fd, status);
        return finish(outcome.result, outcome.error);
    }

    // While recording, the real sync is not called: the model is synced for every device instead.
    // The outcome is discarded because sync returns nothing, yet the call still counts as one sync
    // for failSync, and if it is the chosen one, changes are dropped without the caller being
    // told.
    static void syncEverything() {
        PowerLossFileSystem* recorder = recording();
        if (recorder == nullptr) {
            real().sync();
            return;
        }
        recorder->notify(FileOperation::Kind::syncFileSystem, AT_FDCWD, "/");
        const Nested nested;
        recorder->recordSyncFileSystem(std::nullopt);
    }

    static int open(int directory, const char* path, int flags, mode_t mode) {
        const auto forward = [&] {
            return real().openat(directory, path, flags, mode);
        };
        // O_TMPFILE contains the O_DIRECTORY bit on Linux, so all its bits are compared; a plain
        // non-zero test would take every folder open for one that makes a file.
        if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) {
            // Makes nothing: at most it empties a file, a change of data.
            if ((flags & O_TRUNC) == 0) {
                return forward();
            }
            // Emptying a file is a data change, so it has to happen inside the gate. The error is
            // saved before leaving the gate, which may change errno.
            void* change = beginDataChange();
            const int fd = forward();
            const int error = errno;
            endDataChange(change);
            return finish(fd, error);
        }
        // O_CREAT leads here even when the file already exists, as the flags alone cannot tell.
        return onePlace(
            directory, path, FileOperation::Kind::create,
            [&](PowerLossFileSystem& recorder, const PowerLossFileSystem::Place& place) {
                return recorder.recordOpen(place, directory, path, flags, mode);
            },
            forward);
    }

    // Turns the stream mode into open flags so that a file made by fopen is recorded like one made
    // by openat. "w+x" becomes O_RDWR | O_CREAT | O_TRUNC | O_EXCL, while "r" and "r+" make
    // nothing and go to the real fopen.
    static FILE* openStream(const char* path, const char* mode) {
        const std::string_view text(mode);
        const bool both = text.find('+') != std::string_view::npos;
        int flags = both ? O_RDWR : O_RDONLY;
        if (text.starts_with('w')) {
            flags = (both ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        } else if (text.starts_with('a')) {
            flags = (both ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        }
        if (text.find('x') != std::string_view::npos) {
            flags |= O_EXCL;
        }
        if ((flags & O_CREAT) == 0 || recording() == nullptr) {
            return real().fopen(path, mode);
        }
        // 0666 is the mode fopen itself asks for, before the umask. Any truncation happens in this
        // open, since fdopen does not truncate.
        const int fd = open(AT_FDCWD, path, flags | O_CLOEXEC, 0666);
        if (fd < 0) {
            return nullptr;
        }
        FILE* stream = ::fdopen(fd, mode);
        // The stream never took over the descriptor, so it is closed here, and the error of fdopen
        // is kept across the close.
        if (stream == nullptr) {
            const int error = errno;
            ::close(fd);
            errno = error;
        }
        return stream;
    }

    static int makeFolder(int directory, const char* path, mode_t mode) {
        return onePlace(
            directory, path, FileOperation::Kind::makeFolder,
            [&](PowerLossFileSystem& recorder, const PowerLossFileSystem::Place& place) {
                // The recorder receives the creation as a callable, so it decides when the folder
                // is made relative to its own bookkeeping.
                return recorder.recordNewItem(place, directory, path,
                                              [&] { return real().mkdirat(directory, path, mode); });
            },
            [&] { return real().mkdirat(directory, path, mode); });
    }

    static int rename(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned flags) {
        return twoPlaces(
            fromDirectory, from, toDirectory, to, FileOperation::Kind::rename,
            [&](PowerLossFileSystem& recorder, const PowerLossFileSystem::Place& source,
                const PowerLossFileSystem::Place& target) {
                return recorder.recordRename(source, target, fromDirectory, from, toDirectory, to, flags);
            },
            [&] { return real().renameat2(fromDirectory, from, toDirectory, to, flags); });
    }

    // Only the new name is recorded: the item keeps its data.
    static int link(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
        // The place of `from` is not looked up: a link from outside into the roots is recorded,
        // and one from the roots to a name outside is simply forwarded.
        return onePlace(
            toDirectory, to, FileOperation::Kind::link,
            [&](PowerLossFileSystem& recorder, const PowerLossFileSystem::Place& place) {
                return recorder.recordLink(place, fromDirectory, from, toDirectory, to, flags);
            },
            [&] { return real().linkat(fromDirectory, from, toDirectory, to, flags); });
    }

    static int unlink(int directory, const char* path, int flags) {
        return onePlace(
            directory, path, FileOperation::Kind::remove,
            [&](PowerLossFileSystem& recorder, const PowerLossFileSystem::Place& place) {
                // AT_REMOVEDIR is what tells rmdir from unlink in unlinkat, and the recorder has a
                // separate method for each.
                return (flags & AT_REMOVEDIR) != 0 ? recorder.recordRemoveFolder(place, directory, path)
                                                   : recorder.recordUnlink(place, directory, path);
            },
            [&] { return real().unlinkat(directory, path, flags); });
    }

    static int symlink(const char* target, int directory, const char* path) {
        return onePlace(
            directory, path, FileOperation::Kind::create,
            [&](PowerLossFileSystem& recorder, const PowerLossFileSystem::Place& place) {
                // `target` is only the text stored in the link, so it is not looked up as a place;
                // just the link's own name matters.
                return recorder.recordNewItem(place, directory, path,
                                              [&] { return real().symlinkat(target, directory, path); });
            },
            [&] { return real().symlinkat(target, directory, path); });
    }

    // Returns the recorder as the token, or null when there is no gate to pass. Each non-null
    // token must go back to endDataChange once, and the recorder must live until then.
    static void* beginDataChange() {
        PowerLossFileSystem* recorder = recording();
        if (recorder != nullptr) {
            recorder->enterGate();
        }
        return recorder;
    }

    // Uses the token and does not ask recording() again, so the gate left is the one that was
    // entered even if the active recorder has changed meanwhile.
    static void endDataChange(void* token) {
        if (token != nullptr) {
            static_cast<PowerLossFileSystem*>(token)->leaveGate();
        }
    }
};

} // namespace quillmere::testing

using quillmere::testing::PowerLossCalls;

// MARK: The interposed functions' way in

using quillmere::testing::PowerLossCalls;

extern "C" {

int quillmere_powerloss_openat(int directory, const char* path, int flags, mode_t mode) {
    return PowerLossCalls::open(directory, path, flags, mode);
}

FILE* quillmere_powerloss_fopen(const char* path, const char* mode) {
    return PowerLossCalls::openStream(path, mode);
}

int quillmere_powerloss_mkdirat(int directory, const char* path, mode_t mode) {
    return PowerLossCalls::makeFolder(directory, path, mode);
}

int quillmere_powerloss_renameat(int fromDirectory, const char* from, int toDirectory, const char* to,
                                 unsigned flags) {
    return PowerLossCalls::rename(fromDirectory, from, toDirectory, to, flags);
}

int quillmere_powerloss_linkat(int fromDirectory, const char* from, int toDirectory, const char* to,
                               int flags) {
    return PowerLossCalls::link(fromDirectory, from, toDirectory, to, flags);
}

int quillmere_powerloss_unlinkat(int directory, const char* path, int flags) {
    return PowerLossCalls::unlink(directory, path, flags);
}

// remove takes files and folders alike, but unlinkat needs to be told which. lstat does not follow
// links, so a link to a folder is removed as a link. If lstat fails, the flag is 0 and unlinkat
// reports the error.
int quillmere_powerloss_remove(const char* path) {
    struct stat status {};
    const bool isFolder = ::lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
    return PowerLossCalls::unlink(AT_FDCWD, path, isFolder ? AT_REMOVEDIR : 0);
}

int quillmere_powerloss_symlinkat(const char* target, int directory, const char* path) {
    return PowerLossCalls::symlink(target, directory, path);
}

int quillmere_powerloss_fsync(int fd, int dataOnly) {
    return PowerLossCalls::sync(fd,
                                dataOnly != 0 ? PowerLossCalls::Sync::fileData : PowerLossCalls::Sync::file);
}

int quillmere_powerloss_syncfs(int fd) {
    return PowerLossCalls::sync(fd, PowerLossCalls::Sync::fileSystem);
}

void quillmere_powerloss_sync(void) {
    PowerLossCalls::syncEverything();
}

// This and the four functions below read their switch afresh on each call, so a new setting holds
// from the next question on.
int quillmere_powerloss_gives_birth_time(void) {
    return quillmere::testing::givesBirthTime ? 1 : 0;
}

int quillmere_powerloss_gives_generation(void) {
    return quillmere::testing::givesGeneration ? 1 : 0;
}

int quillmere_powerloss_takes_no_replace(void) {
    return quillmere::testing::takesNoReplace ? 1 : 0;
}

int quillmere_powerloss_makes_links(void) {
    return quillmere::testing::makesLinks ? 1 : 0;
}

int quillmere_powerloss_keeps_modes(void) {
    return quillmere::testing::keepsModes ? 1 : 0;
}

void* quillmere_powerloss_data_change_begin(void) {
    return PowerLossCalls::beginDataChange();
}

void quillmere_powerloss_data_change_end(void* token) {
    PowerLossCalls::endDataChange(token);
}

} // extern "C"
