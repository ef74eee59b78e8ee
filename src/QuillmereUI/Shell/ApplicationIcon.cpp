#include "QuillmereUI/Shell/ApplicationIcon.h"

// The resources of a static library are registered by hand; outside any namespace, as Qt requires.
static void initShellResources() {
    Q_INIT_RESOURCE(ShellResources);
}

namespace quillmere {

QIcon applicationIcon() {
    initShellResources();
    QIcon builtIn;
    builtIn.addFile(QStringLiteral(":/quillmere/shell/quillmere.svg"));
    builtIn.addFile(QStringLiteral(":/quillmere/shell/quillmere-256.png"), QSize(256, 256));
    return QIcon::fromTheme(QStringLiteral("quillmere"), builtIn);
}

} // namespace quillmere
