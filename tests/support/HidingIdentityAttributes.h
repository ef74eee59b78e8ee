#pragma once

#include "QuillmereTransfers/Disk/IdentityAttributes.h"

namespace quillmere::testing {

// The file system's identity attributes without what some file systems lack: a FUSE or network file
// system keeps no birth time and answers no generation request; ext4 with small inodes keeps no birth time.
class HidingIdentityAttributes final : public IdentityAttributes {
public:
    HidingIdentityAttributes(bool hideBirthTime, bool hideGeneration)
        : hideBirthTime_(hideBirthTime), hideGeneration_(hideGeneration) {}

    int statx(int folderFD, const char* name, int flags, unsigned mask, struct statx& status) const override {
        const int error = IdentityAttributes::fileSystem().statx(folderFD, name, flags, mask, status);
        if (error == 0 && hideBirthTime_) {
            status.stx_mask &= ~static_cast<unsigned>(STATX_BTIME);
            status.stx_btime = {};
        }
        return error;
    }

    std::optional<std::uint32_t> generation(int fd) const override {
        return hideGeneration_ ? std::nullopt : IdentityAttributes::fileSystem().generation(fd);
    }

private:
    bool hideBirthTime_;
    bool hideGeneration_;
};

} // namespace quillmere::testing
