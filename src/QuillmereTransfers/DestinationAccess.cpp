/*
 * Turns a job's destination into a folder URL through a resolver and holds the access started on
 * it. The constructor resolves, starts access, then checks the folder, in that order. scoped_
 * records whether an end is still owed, and construction, move and destruction all settle it
 * through that flag.
 */
#include "QuillmereTransfers/DestinationAccess.h"

#include "QuillmereTransfers/DownloadError.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillmere {

namespace {

class FolderPathResolver final : public DestinationResolver {
public:
    URL resolve(const DownloadDestination& destination) override { return destination.directory; }
    // False leaves scoped_ unset, so stop() does not call stopAccessing for a plain path.
    bool startAccessing(const URL&) override { return false; }
    void stopAccessing(const URL&) noexcept override {}
};

bool isExistingFolder(const URL& url) {
    const std::optional<std::string> path = url.fileSystemPath();
    if (!path) {
        return false;
    }
    struct stat status {};
    return ::stat(path->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

std::shared_ptr<DestinationResolver> DestinationResolver::folderPath() {
    return std::make_shared<FolderPathResolver>();
}

DestinationAccess::DestinationAccess(const DownloadDestination& destination,
                                     std::shared_ptr<DestinationResolver> resolver)
    : resolver_(resolver ? std::move(resolver) : DestinationResolver::folderPath()) {
    url_ = resolver_->resolve(destination);
    scoped_ = resolver_->startAccessing(url_);
    if (!isExistingFolder(url_)) {
        // A constructor that throws gets no destructor call, so started access must end here.
        stop();
        throw DownloadError::invalidDestination();
    }
}

bool DestinationAccess::answers() const {
    const std::optional<std::string> path = url_.fileSystemPath();
    if (!path) {
        return false;
    }
    const int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // On success the stream owns fd, and closedir closes it.
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(fd), ::closedir);
    if (!folder) {
        ::close(fd);
        return false;
    }
    // readdir returns null at the end and on error alike; only errno differs. A null with errno 0
    // gives true, with EIO false.
    errno = 0;
    return ::readdir(folder.get()) != nullptr || errno == 0;
}

DestinationAccess::~DestinationAccess() {
    stop();
}

// The flag moves, so just one object ends the access.
DestinationAccess::DestinationAccess(DestinationAccess&& other) noexcept
    : resolver_(other.resolver_), url_(other.url_), scoped_(std::exchange(other.scoped_, false)) {}

void DestinationAccess::stop() noexcept {
    if (scoped_) {
        scoped_ = false;
        resolver_->stopAccessing(url_);
    }
}

} // namespace quillmere
