// Reading the application's windows through the widget probe it was started with, and acting on them with
// real input events.
#include "ShellHarness.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QThread>
#include <sstream>

namespace quillmere::testing {

namespace {

using Clock = std::chrono::steady_clock;

// An absent key or a value that is not a string comes back as an empty string. The probe leaves
// out "objectName" and "class" for an accessible element without a QObject, so such an element is
// read with both empty instead of failing the dump.
std::string string(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString().toStdString();
}

QRect rectangle(const QJsonObject& object) {
    return {object.value(QLatin1String("x")).toInt(), object.value(QLatin1String("y")).toInt(),
            object.value(QLatin1String("width")).toInt(), object.value(QLatin1String("height")).toInt()};
}

ShellHarness::Element element(const QJsonObject& node) {
    ShellHarness::Element element;
    element.depth = node.value(QLatin1String("depth")).toInt();
    element.role = string(node, "role");
    element.name = string(node, "name");
    element.value = string(node, "value");
    element.description = string(node, "description");
    element.objectName = string(node, "objectName");
    element.className = string(node, "class");
    element.rect = rectangle(node);
    element.enabled = node.value(QLatin1String("enabled")).toBool();
    element.focused = node.value(QLatin1String("focused")).toBool();
    element.checked = node.value(QLatin1String("checked")).toBool();
    element.selected = node.value(QLatin1String("selected")).toBool();
    return element;
}

// The nodes arrive flattened, each parent ahead of its children, and this order is kept in
// `elements`. Together with `depth` it is all that remains of the tree, so sorting the elements
// would lose it.
ShellHarness::ShownWindow shownWindow(const QJsonObject& object) {
    ShellHarness::ShownWindow window;
    window.title = string(object, "title");
    window.objectName = string(object, "objectName");
    window.className = string(object, "class");
    window.window = string(object, "window");
    window.frame = rectangle(object);
    window.active = object.value(QLatin1String("active")).toBool();
    window.modal = object.value(QLatin1String("modal")).toBool();
    for (const QJsonValue& node : object.value(QLatin1String("nodes")).toArray()) {
        window.elements.push_back(element(node.toObject()));
    }
    return window;
}

} // namespace

// Gives the first match in dump order, so a container that matches wins over a matching child
// inside it. The pointer refers into `elements`: keep the window, and the Screen that holds it,
// alive and unchanged while using it. Calling this on a temporary leaves the pointer dangling once
// the statement ends.
const ShellHarness::Element*
ShellHarness::ShownWindow::find(const std::function<bool(const Element&)>& matches) const {
    for (const Element& element : elements) {
        if (matches(element)) {
            return &element;
        }
    }
    return nullptr;
}

const ShellHarness::Element* ShellHarness::ShownWindow::named(const std::string& objectName) const {
    return find([&](const Element& element) { return element.objectName == objectName; });
}

std::string ShellHarness::ShownWindow::text() const {
    std::ostringstream text;
    text << "[" << title << "]\n";
    for (const Element& element : elements) {
        // Two spaces for each level, so an element at depth 3 is indented by six and the listing
        // shows the nesting again.
        text << std::string(static_cast<std::size_t>(element.depth) * 2, ' ') << element.role << " "
             << element.objectName << " \"" << element.name << "\"";
        if (!element.value.empty()) {
            text << " = \"" << element.value << "\"";
        }
        if (!element.description.empty()) {
            text << " (" << element.description << ")";
        }
        text << "\n";
    }
    return text.str();
}

// The title must match exactly. Where several windows share one, the first in the dump is
// returned; the others are reached only by going through `windows`.
const ShellHarness::ShownWindow* ShellHarness::Screen::titled(const std::string& title) const {
    for (const ShownWindow& window : windows) {
        if (window.title == title) {
            return &window;
        }
    }
    return nullptr;
}

const ShellHarness::ShownWindow* ShellHarness::Screen::withClass(const std::string& className) const {
    for (const ShownWindow& window : windows) {
        if (window.className == className) {
            return &window;
        }
    }
    return nullptr;
}

const ShellHarness::Element*
ShellHarness::Screen::find(const std::function<bool(const Element&)>& matches) const {
    for (const ShownWindow& window : windows) {
        if (const Element* found = window.find(matches)) {
            return found;
        }
    }
    return nullptr;
}

const ShellHarness::Element* ShellHarness::Screen::named(const std::string& objectName) const {
    return find([&](const Element& element) { return element.objectName == objectName; });
}

std::string ShellHarness::Screen::text() const {
    std::string text;
    for (const ShownWindow& window : windows) {
        text += window.text();
    }
    return text;
}

// Opens a new connection for each reading. A probe that cannot be reached, an answer that comes
// too late and one that does not parse all give a Screen without windows, so a caller cannot tell
// them from an application that shows nothing.
ShellHarness::Screen ShellHarness::screen() const {
    Screen screen;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(probeSocket().string()));
    if (!socket.waitForConnected(2'000)) {
        return screen;
    }
    socket.write("dump\n");
    // A busy application answers late; a hung one is the test's failure, seen by its waits.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // A large dump may arrive in several pieces, so the loop goes on until a whole line is
    // buffered. Waiting at most 200 ms at a time lets it notice the deadline or a closed
    // connection.
    while (!socket.canReadLine() && Clock::now() < deadline &&
           socket.state() == QLocalSocket::ConnectedState) {
        socket.waitForReadyRead(200);
    }
    const QJsonDocument document = QJsonDocument::fromJson(socket.readLine());
    for (const QJsonValue& window : document.array()) {
        screen.windows.push_back(shownWindow(window.toObject()));
    }
    return screen;
}

// `window` is the id as the dump gives it, in ShownWindow::window. The probe splits the request at
// the first space after the command, so the file's path may contain spaces, but a line break in it
// would end the request early.
bool ShellHarness::grabWindow(const std::string& window, const std::filesystem::path& file) const {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(probeSocket().string()));
    if (!socket.waitForConnected(2'000)) {
        return false;
    }
    socket.write(QByteArray("grab ") + QByteArray::fromStdString(window) + ' ' +
                 QFile::encodeName(QString::fromStdString(file.string())) + '\n');
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!socket.canReadLine() && Clock::now() < deadline &&
           socket.state() == QLocalSocket::ConnectedState) {
        socket.waitForReadyRead(200);
    }
    // Without an answer in time the line is empty, which counts as a failed grab.
    return socket.readLine().trimmed() == "ok";
}

// Returns the last screen read whether or not `condition` held, so the caller has to check the
// result itself. The condition is tried at least once, even with a limit of zero. The limit is
// looked at only between readings, and a slow one can overrun it by several seconds.
ShellHarness::Screen ShellHarness::waitForScreen(const std::function<bool(const Screen&)>& condition,
                                                 std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        Screen now = screen();
        if (condition(now) || Clock::now() >= deadline) {
            return now;
        }
        QThread::msleep(150);
    }
}

void ShellHarness::click(const ShownWindow& window, const Element& element, int count,
                         const std::string& modifiers, int button) const {
    // The rectangle is in screen coordinates, as the pointer's position is. With x 10 and width
    // 100 the right edge is 109, and the centre's x is 59.
    const QPoint centre = element.rect.center();
    run(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), QString::fromStdString(window.window)});
    // A synchronous move waits for the pointer to arrive, which it never does when it is there already.
    const std::string location = run(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation")});
    // The space at the end keeps a prefix from matching: without it, a wanted y of 12 would also
    // be found in "y:120", and the move would be skipped.
    if (location.find("x:" + std::to_string(centre.x()) + " y:" + std::to_string(centre.y()) + " ") ==
        std::string::npos) {
        run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                        QString::number(centre.x()), QString::number(centre.y())});
    }
    // Modifier, clicks and release go into one xdotool call, so the key is held down for all the
    // clicks and let go after the last.
    QStringList arguments;
    if (!modifiers.empty()) {
        arguments << QStringLiteral("keydown") << QString::fromStdString(modifiers);
    }
    arguments << QStringLiteral("click") << QStringLiteral("--repeat") << QString::number(count)
              << QString::number(button);
    if (!modifiers.empty()) {
        arguments << QStringLiteral("keyup") << QString::fromStdString(modifiers);
    }
    run(QStringLiteral("xdotool"), arguments);
}

// Names no window, so the text goes to whatever has the keyboard focus; a test has to focus the
// field first, for instance with click().
void ShellHarness::type(const std::string& text) const {
    run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
                                    QString::fromStdString(text)});
}

// `keys` is in xdotool's own notation, such as "ctrl+a", and also goes to the focused window.
void ShellHarness::pressKeys(const std::string& keys) const {
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromStdString(keys)});
}

} // namespace quillmere::testing
