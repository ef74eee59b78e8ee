/*
 * Builds a stack of two pages, a welcome and a list of saved connections, above a bar with the
 * sync status, and refreshes them when the model signals a change. showProfiles picks the page and
 * rebuilds the rows from scratch; showSyncStatus updates the bar. The buttons of a row carry a
 * copy of its profile, which goes to the window by signal for editing or deletion, or to
 * connectTo, which creates an instance under the window's current identifier. Connect and Sync Now
 * run asynchronously, and their results come back through a callback or the model's signals.
 */
#include "QuillmereUI/ConnectionWindow/ConnectionsPage.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/ElidedLabel.h"
#include "QuillmereUI/ConnectionWindow/UserOperation.h"
#include "QuillmereUI/Toolkit/PlatformWording.h"
#include "QuillmereUI/Toolkit/SymbolIcons.h"
#include "QuillmereUI/Trust/SheetStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmere {

namespace {

constexpr int listMaximumWidth = 840;
constexpr int rowSymbolSize = 24;
constexpr int welcomeSymbolSize = 44;
constexpr int welcomeBadgeSize = 88;
constexpr int syncBarHeight = 42;
constexpr double largeTitleScale = 2.0;

// The length is passed along because a string_view need not end in a zero byte.
QString fromStd(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The accent in which the page's symbols are drawn.
QColor tint(const QWidget* widget) {
    return widget->palette().color(QPalette::Highlight);
}

void makeLargeTitle(QWidget* widget) {
    QFont font = widget->font();
    // Relies on a font sized in points, since pointSizeF() is -1 for one sized in pixels. A
    // 13-point font becomes 26 points.
    font.setPointSizeF(font.pointSizeF() * largeTitleScale);
    font.setWeight(QFont::DemiBold);
    widget->setFont(font);
}

QLabel* symbolLabel(std::string_view symbol, const QColor& colour, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The picture is requested for the parent's device ratio at the time of the call: a size of 24
    // at ratio 2 asks for 48 device pixels across, shown in a label 24 wide.
    label->setPixmap(symbolIcon(symbol, colour).pixmap(QSize(size, size), parent->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

// The welcome's symbol on a lightly tinted rounded square.
class SymbolBadge final : public QWidget {
public:
    SymbolBadge(std::string_view symbol, QWidget* parent) : QWidget(parent), symbol_(symbol) {
        setFixedSize(welcomeBadgeSize, welcomeBadgeSize);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Read at each paint and not stored, so a palette change shows with the next repaint.
        QColor fill = tint(this);
        fill.setAlphaF(0.08);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(rect(), 22, 22);
        const QIcon icon = symbolIcon(symbol_, tint(this));
        // Centred in the badge: (88 - 44) / 2 leaves 22 on each side.
        const QRect target((width() - welcomeSymbolSize) / 2, (height() - welcomeSymbolSize) / 2,
                           welcomeSymbolSize, welcomeSymbolSize);
        icon.paint(&painter, target);
    }

private:
    // Only a view is kept, so the text must outlive the badge. The welcome passes a string
    // literal, which does.
    std::string_view symbol_;
};

// The control-coloured card with a hairline border that holds the rows.
class Card final : public QFrame {
public:
    // paintEvent draws the border itself, so QFrame's own frame is off and takes no room from the
    // contents.
    explicit Card(QWidget* parent) : QFrame(parent) { setFrameShape(QFrame::NoFrame); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor border = palette().color(QPalette::Mid);
        border.setAlphaF(0.5);
        painter.setPen(QPen(border, 1));
        painter.setBrush(palette().color(QPalette::Base));
        // A pen 1 wide is centred on its path. The inset of half a pixel keeps the whole stroke
        // inside the widget and on one row of pixels, where it stays sharp.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
};

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    // A plain frame line is drawn in the colour of the foreground role, which would otherwise be
    // that of the text.
    line->setForegroundRole(QPalette::Mid);
    line->setFixedHeight(1);
    return line;
}

} // namespace

ConnectionsPage::ConnectionsPage(QuillmereModel& model, std::function<UUID()> windowID, QWidget* parent)
    : QWidget(parent), model_(model), windowID_(std::move(windowID)) {
    setObjectName(QStringLiteral("connections-page"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    main_ = new QStackedWidget(this);
    welcome_ = makeWelcome();
    list_ = makeList();
    main_->addWidget(welcome_);
    main_->addWidget(list_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(main_, 1);
    column->addWidget(divider(this));
    column->addWidget(makeSyncBar());

    connect(&model_, &QuillmereModel::profilesChanged, this, &ConnectionsPage::showProfiles);
    connect(&model_, &QuillmereModel::syncStatusChanged, this, &ConnectionsPage::showSyncStatus);
    connect(&model_, &QuillmereModel::syncErrorChanged, this, &ConnectionsPage::showSyncStatus);
    // The first fill comes last: it needs the card and row layout from makeList and the labels
    // from makeSyncBar, and the signals connected above report later changes only.
    showProfiles();
    showSyncStatus();
}

QString ConnectionsPage::subtitle(const ConnectionProfile& profile) {
    const QString port = profile.port == defaultPort(profile.connectionProtocol)
                             ? QString()
                             : QLatin1Char(':') + QString::number(profile.port);
    // All four values go into one arg() call. In chained calls, a user or host name containing
    // "%3" would itself be taken for a placeholder and filled in by the next call.
    return tr("%1 · %2@%3%4")
        .arg(fromStd(shortName(profile.connectionProtocol)), fromStd(profile.username), fromStd(profile.host),
             port);
}

bool ConnectionsPage::showsWelcome() const {
    // Asks the stack and not the model, so the answer matches the page that is on screen.
    return main_->currentWidget() == welcome_;
}

QPushButton* ConnectionsPage::makeNewConnectionButton(QWidget* parent) {
    auto* button = new QPushButton(symbolIcon("plus"), tr("New Connection\u2026"), parent);
    // The default request carries no saved profile, unlike the one that a row's Edit button sends.
    connect(button, &QPushButton::clicked, this, [this] { Q_EMIT editorRequested(EditorRequest{}); });
    return button;
}

QWidget* ConnectionsPage::makeWelcome() {
    auto* welcome = new QWidget(this);
    welcome->setObjectName(QStringLiteral("connections-welcome"));
    auto* column = new QVBoxLayout(welcome);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(20);
    // This stretch and the equal one at the end share the spare height and keep the content
    // centred.
    column->addStretch(1);
    column->addWidget(new SymbolBadge("externaldrive.connected.to.line.below", welcome), 0, Qt::AlignHCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(10);
    QLabel* title = sheetStyle::plainLabel(tr("Welcome to Quillmere"), welcome);
    makeLargeTitle(title);
    title->setAlignment(Qt::AlignHCenter);
    texts->addWidget(title);
    // The wording is adapted after translation, so the lookup uses the text exactly as it is
    // written here.
    QLabel* text = sheetStyle::plainLabel(
        platformWording(
            tr("Connect with SFTP or FTP over TLS to browse files\nand download them to your Mac.")),
        welcome);
    text->setObjectName(QStringLiteral("connections-welcome-text"));
    text->setAlignment(Qt::AlignHCenter);
    sheetStyle::makeSecondary(text);
    texts->addWidget(text);
    column->addLayout(texts);

    QPushButton* add = makeNewConnectionButton(welcome);
    add->setObjectName(QStringLiteral("connections-welcome-new"));
    add->setDefault(true);
    add->setMinimumHeight(add->sizeHint().height() + 8);
    column->addWidget(add, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return welcome;
}

QWidget* ConnectionsPage::makeList() {
    auto* list = new QWidget(this);
    list->setObjectName(QStringLiteral("connections-list"));
    auto* outer = new QHBoxLayout(list);
    outer->setContentsMargins(40, 36, 40, 24);
    // The content has the only stretch factor and grows up to its maximum; the two zero stretches
    // then share what is left and centre it. In a page 1080 wide, the margins take 80 and the
    // content 840, which leaves 80 on either side.
    outer->addStretch(0);

    auto* content = new QWidget(list);
    content->setMaximumWidth(listMaximumWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    QLabel* title = sheetStyle::plainLabel(tr("Connections"), content);
    makeLargeTitle(title);
    titles->addWidget(title);
    QLabel* hint = sheetStyle::plainLabel(tr("Choose a server to browse and download files."), content);
    sheetStyle::makeSecondary(hint);
    titles->addWidget(hint);
    header->addLayout(titles);
    header->addStretch(1);
    QPushButton* add = makeNewConnectionButton(content);
    add->setObjectName(QStringLiteral("connections-new"));
    header->addWidget(add, 0, Qt::AlignVCenter);
    column->addLayout(header);

    auto* scroll = new QScrollArea(content);
    scroll->setObjectName(QStringLiteral("connections-scroll"));
    // The rows' buttons take the focus, and the area scrolls to the one that has it; the area itself would
    // be a stop of Tab with nothing to show for it.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    // The holder follows the viewport's width. With the horizontal bar switched off, rows have to
    // fit that width and can't be scrolled sideways.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* holder = new QWidget(scroll);
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(0, 0, 0, 0);
    card_ = new Card(holder);
    card_->setObjectName(QStringLiteral("connections-card"));
    rows_ = new QVBoxLayout(card_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    holderColumn->addWidget(card_);
    // Takes the spare height, so that a few rows stay at the top and the card isn't stretched over
    // the whole area.
    holderColumn->addStretch(1);
    // QScrollArea expects the widget's layout to be in place by now, so this follows the building
    // of the holder.
    scroll->setWidget(holder);
    column->addWidget(scroll, 1);

    outer->addWidget(content, 1);
    outer->addStretch(0);
    return list;
}

QWidget* ConnectionsPage::makeSyncBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("connections-sync-bar"));
    bar->setFixedHeight(syncBarHeight);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 0, 20, 0);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    // Tied to the font's height, so the symbols match the text beside them at any font size.
    const int symbolSize = fontMetrics().height();

    row->addWidget(symbolLabel("icloud", secondary, symbolSize, bar));
    syncStatus_ = sheetStyle::plainLabel(QString(), bar);
    syncStatus_->setObjectName(QStringLiteral("connections-sync-status"));
    sheetStyle::makeCallout(syncStatus_);
    sheetStyle::makeSecondary(syncStatus_);
    row->addWidget(syncStatus_);
    syncWarning_ = symbolLabel("exclamationmark.triangle", secondary, symbolSize, bar);
    syncWarning_->setObjectName(QStringLiteral("connections-sync-warning"));
    row->addWidget(syncWarning_);
    row->addStretch(1);

    auto* sync = new QPushButton(tr("Sync Now"), bar);
    sync->setObjectName(QStringLiteral("connections-sync-now"));
    sheetStyle::makeCallout(sync);
    // Without a sync service there is nothing to synchronise with.
    sync->setEnabled(model_.hasSyncService());
    connect(sync, &QPushButton::clicked, this, &ConnectionsPage::syncNow);
    row->addWidget(sync);
    return bar;
}

QWidget* ConnectionsPage::makeRow(const ConnectionProfile& profile, QWidget* card) {
    auto* row = new QWidget(card);
    row->setObjectName(QStringLiteral("connection-row"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 16, 16, 16);
    line->setSpacing(16);

    QLabel* symbol = symbolLabel("server.rack", tint(this), rowSymbolSize, row);
    // Wider than its picture of 24. With the left margin and the spacing, the texts start at 16 +
    // 32 + 16 = 64, and the dividers in showProfiles use that number for their indent; change them
    // together.
    symbol->setFixedWidth(32);
    symbol->setAlignment(Qt::AlignCenter);
    line->addWidget(symbol);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    const QString name = fromStd(profile.name);
    auto* title = new ElidedLabel(name, row);
    title->setObjectName(QStringLiteral("connection-name"));
    sheetStyle::makeHeadline(title);
    texts->addWidget(title);
    auto* subtitle = new ElidedLabel(ConnectionsPage::subtitle(profile), row);
    subtitle->setObjectName(QStringLiteral("connection-subtitle"));
    sheetStyle::makeCallout(subtitle);
    sheetStyle::makeSecondary(subtitle);
    texts->addWidget(subtitle);
    // The texts alone stretch, which pushes the buttons to the right edge, where they line up from
    // row to row.
    line->addLayout(texts, 1);
    line->addSpacing(16);

    auto* edit = new QPushButton(tr("Edit\u2026"), row);
    edit->setObjectName(QStringLiteral("connection-edit"));
    edit->setFlat(true);
    // The lambda keeps its own copy of the profile, because the parameter refers into the model's
    // list, which may change while the row exists. A fresh id for each press makes it a new
    // request, which showEditor doesn't confuse with an editor that is already open.
    connect(edit, &QPushButton::clicked, this, [this, profile] {
        Q_EMIT editorRequested(EditorRequest{UUID::random(), profile});
    });
    line->addWidget(edit);

    auto* remove = new QToolButton(row);
    remove->setObjectName(QStringLiteral("connection-delete"));
    remove->setAutoRaise(true);
    remove->setIcon(symbolIcon("trash", palette().color(QPalette::PlaceholderText)));
    const QString deleteLabel = tr("Delete %1").arg(name);
    // A tooltip may be read as rich text, so a name with markup characters is escaped here. The
    // accessible name gets the plain label.
    remove->setToolTip(Qt::convertFromPlainText(deleteLabel, Qt::WhiteSpaceNormal));
    remove->setAccessibleName(deleteLabel);
    connect(remove, &QToolButton::clicked, this, [this, profile] { Q_EMIT deleteRequested(profile); });
    line->addWidget(remove);

    auto* connectButton = new QPushButton(tr("Connect"), row);
    connectButton->setObjectName(QStringLiteral("connection-connect"));
    // The visible text is the same in each row, so the accessible name says which connection the
    // button belongs to.
    connectButton->setAccessibleName(tr("Connect to %1").arg(name));
    connect(connectButton, &QPushButton::clicked, this, [this, profile] { connectTo(profile); });
    line->addWidget(connectButton);
    return row;
}

void ConnectionsPage::showProfiles() {
    const std::vector<ConnectionProfile>& profiles = model_.profiles();
    main_->setCurrentWidget(profiles.empty() ? welcome_ : list_);
    // takeAt() only detaches the item from the layout, so item and widget are disposed of
    // separately. The widget is hidden at once because deleteLater() leaves it alive until control
    // is back in the event loop, which also keeps a row whole while a signal of one of its own
    // buttons is still being handled.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (std::size_t index = 0; index < profiles.size(); ++index) {
        QWidget* row = makeRow(profiles[index], card_);
        rows_->addWidget(row);
        // A child created after its parent became visible starts out hidden.
        row->show();
        // Dividers go between rows only: three profiles get two, after index 0 and index 1, and a
        // single profile gets none.
        if (index + 1 < profiles.size()) {
            // Indented to start under the name, not under the symbol.
            auto* indent = new QWidget(card_);
            auto* indentLine = new QHBoxLayout(indent);
            // 64 is where makeRow starts the texts; the 1 on the right leaves the card's border
            // uncovered.
            indentLine->setContentsMargins(64, 0, 1, 0);
            indentLine->addWidget(divider(indent));
            rows_->addWidget(indent);
            indent->show();
        }
    }
}

void ConnectionsPage::showSyncStatus() {
    // One of the store's own fixed texts, in the wording that is true here.
    syncStatus_->setText(platformWording(QString::fromStdString(model_.syncStatus())));
    const auto& error = model_.syncError();
    // The label shows the status alone. The error text is found in the tooltip of the warning
    // symbol, which appears only while there is an error.
    syncWarning_->setVisible(error.has_value());
    syncWarning_->setToolTip(
        error ? Qt::convertFromPlainText(QString::fromStdString(*error), Qt::WhiteSpaceNormal) : QString());
}

void ConnectionsPage::connectTo(const ConnectionProfile& profile) {
    // A second press before the first creation ends would ask for the same instance again, which the queue
    // refuses, and the alert would report a failure although the window connected.
    if (connecting_) {
        return;
    }
    connecting_ = true;
    QuillmereModel* model = &model_;
    const UUID id = windowID_();
    // The window may close, and the page with it, before the operation ends, so the callback that
    // enables Connect again checks the page first.
    QPointer self(this);
    startUserOperation(
        model_, [model, profile, id] { return model->createInstance(profile, id); },
        [self] {
            if (self) {
                self->connecting_ = false;
            }
        });
}

void ConnectionsPage::syncNow() {
    // The task is given the model alone and doesn't touch the page. What the sync changes reaches
    // the bar through the signals connected in the constructor.
    TaskHandle::start(
        [](std::stop_token, QPointer<QuillmereModel> model) -> QCoro::Task<> {
            if (model) {
                co_await model->syncNow();
            }
        },
        QPointer(&model_));
}

} // namespace quillmere
