#pragma once

namespace quillmere {

// Called once at the start of a program that downloads: raises the soft limit of open descriptors to the
// hard one. On a disk that keeps neither inode generations nor birth times (exFAT, FAT, NTFS and sshfs
// through FUSE), the engine holds every item it makes open for as long as the download needs it, since
// nothing else tells that item from a later one at its name; a folder of a few thousand files would pass
// the soft limit of 1,024 that desktop sessions start programs with.
void raiseDescriptorLimit() noexcept;

} // namespace quillmere
