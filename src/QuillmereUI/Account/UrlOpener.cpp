/*
 * Supplies the opener that passes an address to QDesktopServices and returns its success flag;
 * desktop() creates a new one per call.
 */
#include "QuillmereUI/Account/UrlOpener.h"

#include <QDesktopServices>

namespace quillmere {

namespace {

class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

} // namespace

std::shared_ptr<UrlOpener> UrlOpener::desktop() {
    return std::make_shared<DesktopUrlOpener>();
}

} // namespace quillmere
