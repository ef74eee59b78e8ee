#pragma once

#include <QUrl>
#include <memory>

namespace quillmere {

// Hands an address to the user's web browser.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // False when no browser could be started. Main thread.
    virtual bool open(const QUrl& url) = 0;

    // The desktop's handler for the address (QDesktopServices, which runs xdg-open).
    static std::shared_ptr<UrlOpener> desktop();
};

} // namespace quillmere
