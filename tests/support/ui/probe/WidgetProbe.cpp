// Loaded into the real application by the shell harness (LD_PRELOAD), never linked into it: serves what the
// windows show, read through Qt's accessibility interfaces as an assistive tool would read it, to the test on
// a local socket. The test drives the windows with real input events; this only reads.
//
// Protocol: the test sends "dump\n"; the probe answers with one line of JSON, an array of the visible
// top-level windows, each with its title, X window id, screen geometry and the flattened tree of accessible
// elements (role, name, value, description, screen rectangle, states, object name and class). "grab <X
// window id> <file>\n" saves what that window shows as a PNG, even where other windows cover it, and
// answers "ok\n" or "failed\n".

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdlib>

namespace {

// Table cells past this many are not read: a view with thousands of rows would make every dump slow.
constexpr int childLimit = 4000;

QString roleName(QAccessible::Role role) {
    switch (role) {
    case QAccessible::PushButton:
        return QStringLiteral("button");
    case QAccessible::CheckBox:
        return QStringLiteral("checkbox");
    case QAccessible::RadioButton:
        return QStringLiteral("radio");
    case QAccessible::StaticText:
        return QStringLiteral("text");
    case QAccessible::EditableText:
        return QStringLiteral("edit");
    case QAccessible::ComboBox:
        return QStringLiteral("combobox");
    case QAccessible::Cell:
        return QStringLiteral("cell");
    case QAccessible::Row:
        return QStringLiteral("row");
    case QAccessible::ColumnHeader:
        return QStringLiteral("columnheader");
    case QAccessible::Table:
        return QStringLiteral("table");
    case QAccessible::Tree:
        return QStringLiteral("tree");
    case QAccessible::TreeItem:
        return QStringLiteral("treeitem");
    case QAccessible::List:
        return QStringLiteral("list");
    case QAccessible::ListItem:
        return QStringLiteral("listitem");
    case QAccessible::PageTab:
        return QStringLiteral("tab");
    case QAccessible::MenuItem:
        return QStringLiteral("menuitem");
    case QAccessible::MenuBar:
        return QStringLiteral("menubar");
    case QAccessible::ProgressBar:
        return QStringLiteral("progressbar");
    case QAccessible::Dialog:
        return QStringLiteral("dialog");
    case QAccessible::Window:
        return QStringLiteral("window");
    case QAccessible::ToolBar:
        return QStringLiteral("toolbar");
    case QAccessible::Link:
        return QStringLiteral("link");
    default:
        return QStringLiteral("other:") + QString::number(static_cast<int>(role));
    }
}

void collect(QAccessibleInterface* element, int depth, QJsonArray& nodes) {
    if (element == nullptr || !element->isValid()) {
        return;
    }
    // Item views tell their accessible tables about model changes only while an assistive tool is active,
    // which none is here: the cells read last time may stand for rows that have moved or gone. Reading
    // them afresh changes nothing in the application.
    if (QAccessibleTableInterface* table = element->tableInterface()) {
        QAccessibleTableModelChangeEvent reset(element->object(),
                                               QAccessibleTableModelChangeEvent::ModelReset);
        table->modelChange(&reset);
    }
    const QAccessible::State state = element->state();
    if (state.invisible) {
        return;
    }
    const QRect rect = element->rect();
    QJsonObject node{{QStringLiteral("depth"), depth},
                     {QStringLiteral("role"), roleName(element->role())},
                     {QStringLiteral("name"), element->text(QAccessible::Name)},
                     {QStringLiteral("value"), element->text(QAccessible::Value)},
                     {QStringLiteral("description"), element->text(QAccessible::Description)},
                     {QStringLiteral("x"), rect.x()},
                     {QStringLiteral("y"), rect.y()},
                     {QStringLiteral("width"), rect.width()},
                     {QStringLiteral("height"), rect.height()},
                     {QStringLiteral("enabled"), !state.disabled},
                     {QStringLiteral("focused"), bool(state.focused)},
                     {QStringLiteral("checked"), bool(state.checked)},
                     {QStringLiteral("selected"), bool(state.selected)}};
    if (QObject* object = element->object()) {
        node.insert(QStringLiteral("objectName"), object->objectName());
        node.insert(QStringLiteral("class"), QString::fromLatin1(object->metaObject()->className()));
    }
    nodes.append(node);
    const int count = std::min(element->childCount(), childLimit);
    for (int index = 0; index < count; ++index) {
        collect(element->child(index), depth + 1, nodes);
    }
}

QByteArray dump() {
    QJsonArray windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible() || widget->windowType() == Qt::ToolTip) {
            continue;
        }
        QJsonArray nodes;
        collect(QAccessible::queryAccessibleInterface(widget), 0, nodes);
        const QRect frame = widget->frameGeometry();
        windows.append(
            QJsonObject{{QStringLiteral("title"), widget->windowTitle()},
                        {QStringLiteral("objectName"), widget->objectName()},
                        {QStringLiteral("class"), QString::fromLatin1(widget->metaObject()->className())},
                        {QStringLiteral("window"), QString::number(widget->winId())},
                        {QStringLiteral("active"), widget->isActiveWindow()},
                        {QStringLiteral("modal"), widget->isModal()},
                        {QStringLiteral("x"), frame.x()},
                        {QStringLiteral("y"), frame.y()},
                        {QStringLiteral("width"), frame.width()},
                        {QStringLiteral("height"), frame.height()},
                        {QStringLiteral("nodes"), nodes}});
    }
    return QJsonDocument(windows).toJson(QJsonDocument::Compact) + '\n';
}

// Arguments: the X window id, a space, the file.
bool grab(const QByteArray& arguments) {
    const qsizetype space = arguments.indexOf(' ');
    const WId window = arguments.left(space).toULongLong();
    const QString file = QString::fromUtf8(arguments.mid(space + 1));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->winId() == window) {
            return widget->grab().save(file, "PNG");
        }
    }
    return false;
}

void serve(QLocalSocket* socket) {
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
        while (socket->canReadLine()) {
            const QByteArray line = socket->readLine().trimmed();
            if (line == "dump") {
                socket->write(dump());
            } else if (line.startsWith("grab ")) {
                socket->write(grab(line.mid(5)) ? "ok\n" : "failed\n");
            }
        }
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
}

void listen() {
    const QString path = qEnvironmentVariable("QUILLMERE_WIDGET_PROBE");
    if (path.isEmpty() || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    auto* server = new QLocalServer(QCoreApplication::instance());
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        qWarning("widget probe: cannot listen on %s", qPrintable(path));
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            serve(socket);
        }
    });
}

// Runs from QCoreApplication's constructor, before QApplication's is done: the server starts from the event
// loop instead.
void scheduleProbe() {
    QTimer::singleShot(0, QCoreApplication::instance(), &listen);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(scheduleProbe)

// What the harness preloads is for the application alone: the programs it starts (the desktop's address
// opener, a browser, another start of the application) run without it. A sanitizer's runtime preloaded with
// the probe would otherwise run inside each of them, and end with a leak report the ones that are not built
// with it.
__attribute__((constructor)) static void keepThePreloadToThisProcess() {
    ::unsetenv("LD_PRELOAD");
}
