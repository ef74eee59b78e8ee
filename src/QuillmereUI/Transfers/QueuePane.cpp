/*
 * Builds the transfer pane and keeps its widgets in step with the list model and the application
 * model. Each publication of the list model runs published(), which chooses between the list and
 * the empty state and refreshes the header, buttons and footer. The selection is kept as job
 * identifiers in selection_, apart from the view's own selection, so it survives rows that leave
 * and return. The footer shares pendingLimit_, limitInFlight_ and limitTimer_ with the limit code
 * in stepLimit() and applyLimit(): a value the user has chosen is shown until the engine has taken
 * it.
 */
#include "QuillmereUI/Transfers/QueuePane.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Toolkit/PlatformWording.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"
#include "QuillmereUI/Transfers/TransferSymbols.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace quillmere {

namespace {

constexpr int sidePadding = 16;
// The range of the limit stepper. QSpinBox clamps to it, so a published limit of 20 would show as
// 16.
constexpr int limitMinimum = 1;
constexpr int limitMaximum = 16;

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// Expects a font sized in points, since pointSizeF() is -1 for one sized in pixels. The weight is
// replaced, not kept: without an argument the result is Normal even for a bold font.
QFont scaledFont(QFont font, double factor, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// An empty title gives an icon-only button. Its caller then has to supply the tooltip and
// accessible name, as buildActions() does for the two arrows.
QToolButton* actionButton(QWidget* parent, const QString& objectName, const QString& symbol,
                          const QString& title) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIcon(transferSymbolIcon(symbol));
    button->setIconSize(QSize(14, 14));
    if (title.isEmpty()) {
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    } else {
        button->setText(title);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    button->setFixedHeight(24);
    return button;
}

} // namespace

// The list model is given the member instanceID_, because the parameter has already been moved
// from. This relies on instanceID_ being declared before listModel_ in the class.
QueuePane::QueuePane(QuillmereModel& model, std::optional<UUID> instanceID, Services services,
                     QWidget* parent)
    : QWidget(parent), model_(model), instanceID_(std::move(instanceID)), services_(std::move(services)),
      listModel_(new TransferListModel(model, instanceID_, this)),
      listView_(new TransferListView(listModel_)) {
    // Only the file manager has a default here; `actions` must come from the caller, as the pane's
    // operations dereference it.
    if (!services_.fileManager) {
        services_.fileManager = FileManagerReveal::desktop();
    }
    setObjectName(QStringLiteral("transfers-pane"));
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);
    // Each step restarts this timer, so quick steps merge into one call: going from 3 to 4, 5 and
    // 6 with 100 ms between steps sends just 6, 150 ms after the last.
    limitTimer_.setSingleShot(true);
    limitTimer_.setInterval(limitDelay);
    connect(&limitTimer_, &QTimer::timeout, this, &QueuePane::applyLimit);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader(layout);
    buildActions(layout);
    layout->addWidget(divider(this));
    content_ = new QStackedWidget(this);
    // The view was created without a parent; the stack takes ownership of it here.
    content_->addWidget(listView_);
    emptyState_ = buildEmptyState();
    content_->addWidget(emptyState_);
    layout->addWidget(content_, 1);
    layout->addWidget(divider(this));
    buildFooter(layout);

    // The refresh runs for each publication, whether or not the arrangement changed, because a
    // job's new state can alone change which buttons apply.
    connect(listModel_, &TransferListModel::published, this, [this](bool arrangementChanged) {
        if (arrangementChanged) {
            reselect();
        }
        published();
    });
    connect(listView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &QueuePane::selectionChanged);
    connect(listView_, &TransferListView::triggered, this, &QueuePane::rowTriggered);
    connect(listView_, &TransferListView::jobsDropped, this, &QueuePane::dropJobs);
    connect(&model_, &QuillmereModel::windowClaimsChanged, this, &QueuePane::updateFooter);
    connect(&model_, &QuillmereModel::jobsQueued, this, &QueuePane::revealQueued);
    // Fills the pane for the first time, since the signals report later changes only. It has to
    // come after the build functions: it touches the widgets they create.
    published();
}

QueuePane::~QueuePane() = default;

void QueuePane::buildHeader(QLayout* into) {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(sidePadding, 12, sidePadding, 8);
    auto* title = new QLabel(tr("Transfers"), header);
    title->setFont(scaledFont(font(), 1.1, QFont::Bold));
    row->addWidget(title);
    count_ = new QLabel(header);
    count_->setObjectName(QStringLiteral("transfers-count"));
    count_->setFont(scaledFont(font(), 0.93));
    count_->setForegroundRole(QPalette::PlaceholderText);
    count_->setStyleSheet(QStringLiteral("QLabel { background: palette(midlight); border-radius: 8px; "
                                         "padding: 2px 7px; }"));
    row->addWidget(count_);
    row->addStretch(1);
    // Without an instance there is no scope to choose, and scope_ stays null.
    if (instanceID_) {
        scope_ = new QComboBox(header);
        scope_->setObjectName(QStringLiteral("transfers-scope"));
        scope_->addItem(tr("This Connection"), false);
        scope_->addItem(tr("All Connections"), true);
        scope_->setAccessibleName(tr("Show transfers"));
        scope_->setMaximumWidth(155);
        // Connected after the items are added: the first item makes index 0 current, which would
        // otherwise already call setShowAll(). The items' data is the flag itself, false for this
        // connection and true for all.
        connect(scope_, &QComboBox::currentIndexChanged, this,
                [this](int index) { listModel_->setShowAll(scope_->itemData(index).toBool()); });
        row->addWidget(scope_);
    }
    // The row's 28 pixels plus its top and bottom margins, 48 in all.
    header->setFixedHeight(28 + 12 + 8);
    into->addWidget(header);
}

void QueuePane::buildActions(QLayout* into) {
    auto* actions = new QWidget(this);
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(sidePadding, 0, sidePadding, 12);
    row->setSpacing(8);
    pause_ = actionButton(actions, QStringLiteral("transfers-pause"), QStringLiteral("pause"), tr("Pause"));
    resume_ = actionButton(actions, QStringLiteral("transfers-resume"), QStringLiteral("play"), tr("Resume"));
    moveEarlier_ =
        actionButton(actions, QStringLiteral("transfers-move-earlier"), QStringLiteral("arrow.up"), {});
    moveLater_ =
        actionButton(actions, QStringLiteral("transfers-move-later"), QStringLiteral("arrow.down"), {});
    for (auto [button, text] : {std::pair{moveEarlier_, tr("Move earlier in queue")},
                                std::pair{moveLater_, tr("Move later in queue")}}) {
        button->setToolTip(text);
        button->setAccessibleName(text);
    }
    connect(pause_, &QToolButton::clicked, this, &QueuePane::pauseSelection);
    connect(resume_, &QToolButton::clicked, this, &QueuePane::resumeSelection);
    // The offset counts places among the jobs of the same connection, not rows of the list.
    connect(moveEarlier_, &QToolButton::clicked, this, [this] { moveSelection(-1); });
    connect(moveLater_, &QToolButton::clicked, this, [this] { moveSelection(1); });
    row->addWidget(pause_);
    row->addWidget(resume_);
    row->addStretch(1);
    row->addWidget(moveEarlier_);
    row->addWidget(moveLater_);
    actions->setFixedHeight(24 + 12);
    into->addWidget(actions);
}

QWidget* QueuePane::buildEmptyState() {
    auto* empty = new QWidget(this);
    empty->setObjectName(QStringLiteral("transfers-empty"));
    auto* column = new QVBoxLayout(empty);
    column->setContentsMargins(24, 24, 24, 24);
    column->addStretch(1);
    auto* symbol = new QLabel(empty);
    symbol->setPixmap(transferSymbolIcon(QStringLiteral("arrow.down.circle"))
                          .pixmap(QSize(40, 40), devicePixelRatioF(), QIcon::Disabled));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);
    auto* title = new QLabel(tr("No Transfers"), empty);
    title->setFont(scaledFont(font(), 1.3, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* description = new QLabel(
        platformWording(tr("Drag remote files to a Finder folder, or select them and click Download.")),
        empty);
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignCenter);
    description->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(description);
    column->addStretch(1);
    return empty;
}

void QueuePane::buildFooter(QLayout* into) {
    auto* footer = new QWidget(this);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(sidePadding, 0, sidePadding, 0);
    const QFont callout = scaledFont(font(), 0.93);
    limit_ = new QSpinBox(footer);
    limit_->setObjectName(QStringLiteral("transfers-limit"));
    limit_->setRange(limitMinimum, limitMaximum);
    limit_->setPrefix(tr("Limit: "));
    // Typed digits are reported once editing ends. With tracking on, typing 12 would first report
    // 1 and could start a call for that limit.
    limit_->setKeyboardTracking(false);
    limit_->setFont(callout);
    limit_->setToolTip(
        tr("Maximum concurrent downloads in this window. Each connection window has its own limit."));
    limit_->setAccessibleName(tr("Concurrent transfer limit for this window"));
    limit_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(limit_, &QSpinBox::valueChanged, this, &QueuePane::stepLimit);
    windowCount_ = new QLabel(footer);
    windowCount_->setObjectName(QStringLiteral("transfers-window-count"));
    windowCount_->setFont(callout);
    windowCount_->setForegroundRole(QPalette::PlaceholderText);
    clearFinished_ = new QPushButton(tr("Clear Finished"), footer);
    clearFinished_->setObjectName(QStringLiteral("transfers-clear-finished"));
    clearFinished_->setFont(scaledFont(font(), 0.9));
    clearFinished_->setAutoDefault(false);
    connect(clearFinished_, &QPushButton::clicked, this, &QueuePane::clearFinished);
    row->addWidget(limit_);
    row->addWidget(windowCount_);
    row->addSpacing(8);
    row->addStretch(1);
    row->addWidget(clearFinished_);
    footer->setFixedHeight(42);
    into->addWidget(footer);
}

void QueuePane::published() {
    // The choice goes by the rows listed, so a scope without jobs shows the empty state even while
    // other connections have some.
    content_->setCurrentWidget(listModel_->rowCount() > 0 ? static_cast<QWidget*>(listView_) : emptyState_);
    updateHeader();
    updateActions();
    updateFooter();
}

void QueuePane::revealQueued(const std::vector<UUID>& jobIDs) {
    std::optional<int> first;
    std::optional<int> last;
    for (const UUID& id : jobIDs) {
        if (const auto row = listModel_->row(id)) {
            // value_or(*row) seeds both bounds with the first row found, so rows 14, 12 and 30
            // give 12 and 30. Both are set together, which is why testing `first` below also
            // covers `last`.
            first = std::min(first.value_or(*row), *row);
            last = std::max(last.value_or(*row), *row);
        }
    }
    if (!first) {
        return;
    }
    // As many of them as fit, the first one always.
    listView_->scrollTo(listModel_->index(*last));
    // Comes second so that it wins when both rows do not fit: the first row is in view at the end,
    // whatever the scroll to the last one did.
    listView_->scrollTo(listModel_->index(*first));
}

void QueuePane::selectionChanged() {
    // Changes made by a publication or by reselect() are not the user's choice. Taking them over
    // would drop the identifiers of jobs whose rows have just gone, and reselect() could not bring
    // them back.
    if (listModel_->isPublishing() || reselecting_) {
        return;
    }
    // The user chose: the selection is what the list shows selected.
    selection_.clear();
    // Rows are valid only until the list changes, so the identifiers are stored instead.
    for (const QModelIndex& index : listView_->selectionModel()->selectedRows()) {
        selection_.insert(listModel_->job(index.row()).id);
    }
    updateActions();
}

// Rows that arrive (a widened scope, a job back in the list) come back selected when their job still is.
void QueuePane::reselect() {
    if (selection_.empty()) {
        return;
    }
    QItemSelectionModel* selectionModel = listView_->selectionModel();
    QItemSelection missing;
    for (const UUID& id : selection_) {
        const auto row = listModel_->row(id);
        // A job without a row stays in selection_ and is tried again at the next change of
        // arrangement.
        if (row && !selectionModel->isRowSelected(*row)) {
            const QModelIndex index = listModel_->index(*row);
            missing.select(index, index);
        }
    }
    if (!missing.isEmpty()) {
        // select() emits selectionChanged before it returns. Without the flag, selection_ would be
        // rebuilt from the visible rows and forget the selected jobs that are not listed now.
        reselecting_ = true;
        selectionModel->select(missing, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        reselecting_ = false;
    }
}

void QueuePane::updateHeader() {
    count_->setText(QLocale().toString(static_cast<qlonglong>(listModel_->rowCount())));
}

void QueuePane::updateActions() {
    bool canPause = false;
    bool canResume = false;
    // One suitable job is enough to enable a button, since runOnSelected() skips the others. A
    // paused job selected together with a transferring one enables both Pause and Resume.
    for (const TransferJob& job : selectedJobs()) {
        canPause = canPause || pausable(job.state);
        canResume = canResume || resumable(job.state);
    }
    pause_->setEnabled(canPause);
    resume_->setEnabled(canResume);
    moveEarlier_->setEnabled(canMoveSelection(-1));
    moveLater_->setEnabled(canMoveSelection(1));
    clearFinished_->setEnabled(listModel_->completedCount() > 0);
}

void QueuePane::updateFooter() {
    const auto& instances = model_.transfers().instances;
    // The stepper needs an instance that the published queue knows. A pane without an instance, or
    // one whose instance is not in the queue, gets the window count instead.
    const auto instance = instanceID_
                              ? std::find_if(instances.begin(), instances.end(),
                                             [&](const auto& each) { return each.id == *instanceID_; })
                              : instances.end();
    const bool stepper = instance != instances.end();
    limit_->setVisible(stepper);
    windowCount_->setVisible(!stepper);
    if (!stepper) {
        // The stepper has left the screen: a pending change waits until it is back.
        limitTimer_.stop();
        // The windows open now, not the instances the queue lists: those of closed windows stay while
        // they have jobs.
        const std::int64_t windows = model_.openConnectionWindows();
        windowCount_->setText(windows == 1
                                  ? tr("1 connection window")
                                  : tr("%1 connection windows").arg(static_cast<qlonglong>(windows)));
        return;
    }
    // setValue() would otherwise emit valueChanged and reach stepLimit(), which would turn a value
    // from the queue into a pending choice of the user and send it back.
    const QSignalBlocker quiet(limit_);
    // A pending choice goes before the published limit: after a step from 3 to 6 the stepper keeps
    // showing 6 while the queue still says 3.
    limit_->setValue(static_cast<int>(pendingLimit_.value_or(instance->maximumConcurrentTransfers)));
    // Picks up a choice whose timer was stopped while the stepper was hidden. A running timer is
    // left alone, so that publications do not keep postponing the call, and a call in flight deals
    // with newer values when it ends.
    if (pendingLimit_ && !limitTimer_.isActive() && !limitInFlight_) {
        limitTimer_.start();
    }
}

std::vector<TransferJob> QueuePane::selectedJobs() const {
    std::vector<int> rows;
    for (const UUID& id : selection_) {
        if (const auto row = listModel_->row(id)) {
            rows.push_back(*row);
        }
    }
    // selection_ is unordered; sorting the row numbers gives list order, in which the callers
    // start their operations. The result holds copies, which a later publication does not change.
    std::sort(rows.begin(), rows.end());
    std::vector<TransferJob> jobs;
    jobs.reserve(rows.size());
    for (const int row : rows) {
        jobs.push_back(listModel_->job(row));
    }
    return jobs;
}

// Empty when the job is no longer listed, for example because it was removed after its row was
// drawn.
std::optional<TransferJob> QueuePane::listedJob(const UUID& jobID) const {
    const auto row = listModel_->row(jobID);
    return row ? std::optional<TransferJob>(listModel_->job(*row)) : std::nullopt;
}

std::vector<UUID> QueuePane::siblings(const TransferJob& job) const {
    std::vector<UUID> found;
    // Reads the model's whole queue and not the list. With the queue A1, B1, A2 the siblings of A2
    // are A1 and A2, so one place earlier takes A2 past B1 as well.
    for (const TransferJob& each : model_.transfers().jobs) {
        if (each.connectionInstanceID == job.connectionInstanceID) {
            found.push_back(each.id);
        }
    }
    return found;
}

} // namespace quillmere
