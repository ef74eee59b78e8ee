#include "QuillmereUI/Transfers/TransferListModel.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <QDir>
#include <QMimeData>
#include <QTextDocument>
#include <QThreadPool>
#include <algorithm>
#include <memory>
#include <utility>

namespace quillmere {

namespace {

constexpr std::chrono::seconds countdownInterval{1};

// Indexes (into `values`) of one longest strictly increasing subsequence: the rows that can stay where they
// are while the others move around them.
std::vector<std::size_t> longestIncreasing(const std::vector<int>& values) {
    std::vector<std::size_t> tails;
    std::vector<std::ptrdiff_t> previous(values.size(), -1);
    for (std::size_t index = 0; index < values.size(); ++index) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), values[index],
                                         [&](std::size_t tail, int value) { return values[tail] < value; });
        if (at != tails.begin()) {
            previous[index] = static_cast<std::ptrdiff_t>(*(at - 1));
        }
        if (at == tails.end()) {
            tails.push_back(index);
        } else {
            *at = index;
        }
    }
    std::vector<std::size_t> kept;
    for (auto index = tails.empty() ? std::ptrdiff_t{-1} : static_cast<std::ptrdiff_t>(tails.back());
         index >= 0; index = previous[static_cast<std::size_t>(index)]) {
        kept.push_back(static_cast<std::size_t>(index));
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// The one thread that frees the lists' old snapshots.
QThreadPool& releasingThread() {
    // Never destroyed, like the application pool: a release still running at exit finds it there.
    static QThreadPool* const thread = [] {
        auto made = std::make_unique<QThreadPool>();
        made->setMaxThreadCount(1);
        made->setObjectName(QStringLiteral("com.orvik.Quillmere.transfer-list-release"));
        return made.release();
    }();
    return *thread;
}

// Lets go of a snapshot on a thread of its own: when this was its last holder, freeing its jobs would cost
// the main thread as much as a pass over the whole queue. Not on the application pool: a pool thread busy
// freeing sends the model's next copy of the queue to another pool thread, whose heap then keeps a copy's
// worth of memory of its own.
void releaseElsewhere(std::shared_ptr<const TransferQueueSnapshot>& snapshot) {
    if (snapshot.use_count() == 1) {
        releasingThread().start([released = std::move(snapshot)] {});
    }
    snapshot.reset();
}

// Whether two versions of one job make different rows: the fields a row shows (or its height depends on),
// the likeliest to change first. The rest (its server path, failure count, restart epoch, folder bookmark)
// never shows; every row is compared at every publication, so what is left out is not compared.
bool showsDifferently(const TransferJob& before, const TransferJob& after) {
    return before.durableByteCount != after.durableByteCount || !(before.state == after.state) ||
           before.statusDetail != after.statusDetail || before.remoteVersion != after.remoteVersion ||
           before.kind != after.kind ||
           before.destination.preferredFileName != after.destination.preferredFileName ||
           !(before.destination.directory == after.destination.directory);
}

// Consecutive runs [first, last] of sorted row numbers.
std::vector<std::pair<int, int>> runs(const std::vector<int>& sortedRows) {
    std::vector<std::pair<int, int>> found;
    for (const int row : sortedRows) {
        if (!found.empty() && found.back().second + 1 == row) {
            found.back().second = row;
        } else {
            found.emplace_back(row, row);
        }
    }
    return found;
}

} // namespace

TransferListModel::TransferListModel(const QuillmereModel& model, std::optional<UUID> instanceID,
                                     QObject* parent)
    : QAbstractListModel(parent), model_(model), instanceID_(std::move(instanceID)), home_(QDir::homePath()),
      connectionsShown_(showsConnections()), snapshot_(model_.sharedTransfers()) {
    countdown_.setInterval(countdownInterval);
    connect(&countdown_, &QTimer::timeout, this, &TransferListModel::tickCountdowns);
    connect(&model_, &QuillmereModel::transfersChanged, this, &TransferListModel::publish);
    connect(&model_, &QuillmereModel::activityChanged, this, &TransferListModel::publishActivity);
    takeConnectionNames(*snapshot_);
    rows_ = visibleJobs();
    rebuildRowIndex();
    takeActivity();
    countRows();
}

TransferListModel::~TransferListModel() = default;

void TransferListModel::setShowAll(bool showAll) {
    if (showAll_ == showAll) {
        return;
    }
    showAll_ = showAll;
    publish();
}

bool TransferListModel::isVisible(const TransferJob& job) const {
    return showsConnections() || job.connectionInstanceID == *instanceID_;
}

std::vector<const TransferJob*> TransferListModel::visibleJobs() const {
    std::vector<const TransferJob*> visible;
    const auto& jobs = snapshot_->jobs;
    visible.reserve(jobs.size());
    for (const TransferJob& job : jobs) {
        if (isVisible(job)) {
            visible.push_back(&job);
        }
    }
    return visible;
}

void TransferListModel::publish() {
    // Rows that stay point into the previous snapshot until their jobs are compared with the new ones.
    std::shared_ptr<const TransferQueueSnapshot> previous =
        std::exchange(snapshot_, model_.sharedTransfers());
    const std::unordered_set<UUID> renamed = takeConnectionNames(*snapshot_);
    const std::vector<const TransferJob*> visible = visibleJobs();
    publishing_ = true;
    const bool arrangementChanged = !sameJobs(visible);
    if (arrangementChanged) {
        rearrange(visible);
    }
    // A widened or narrowed scope adds or drops every row's connection line.
    const bool scopeChanged = connectionsShown_ != showsConnections();
    connectionsShown_ = showsConnections();
    if (scopeChanged) {
        contents_.clear();
    }
    std::vector<int> changed = takeValues(visible, renamed, scopeChanged);
    std::vector<int> activityChanged = takeActivity();
    changed.insert(changed.end(), activityChanged.begin(), activityChanged.end());
    reportChanged(std::move(changed));
    countRows();
    publishing_ = false;
    Q_EMIT published(arrangementChanged);
    releaseElsewhere(previous);
}

void TransferListModel::publishActivity() {
    publishing_ = true;
    reportChanged(takeActivity());
    publishing_ = false;
    Q_EMIT published(false);
}

bool TransferListModel::sameJobs(const std::vector<const TransferJob*>& visible) const {
    if (visible.size() != rows_.size()) {
        return false;
    }
    for (std::size_t index = 0; index < visible.size(); ++index) {
        if (visible[index]->id != rows_[index]->id) {
            return false;
        }
    }
    return true;
}

void TransferListModel::rearrange(const std::vector<const TransferJob*>& visible) {
    if (removeLeavingRows(visible)) {
        return;
    }
    std::unordered_map<UUID, int> newRows;
    newRows.reserve(visible.size());
    for (std::size_t index = 0; index < visible.size(); ++index) {
        newRows.emplace(visible[index]->id, static_cast<int>(index));
    }
    if (!rearrangeRowByRow(visible, newRows)) {
        rearrangeAtOnce(visible, newRows);
    }
    rebuildRowIndex();
}

// Removes the runs [first, last] of rows, given in order, last first: each removal leaves the rows before it
// where the signal says they are.
void TransferListModel::removeRuns(const std::vector<std::pair<int, int>>& leaving) {
    for (auto run = leaving.rbegin(); run != leaving.rend(); ++run) {
        beginRemoveRows({}, run->first, run->second);
        rows_.erase(rows_.begin() + run->first, rows_.begin() + run->second + 1);
        endRemoveRows();
    }
}

// The commonest change, rows gone and the others in their order (a removal, Clear Finished removing one job
// per publication), found in one walk without hashing the rows: the new rows are the old ones less those
// that left when they are a subsequence of the old ones, job identifiers being unique. The row index is
// corrected from the first row that left on, not made again. False, changing nothing, for any other change
// or for more than separateChangeLimit runs of rows leaving.
bool TransferListModel::removeLeavingRows(const std::vector<const TransferJob*>& visible) {
    if (visible.size() >= rows_.size()) {
        return false;
    }
    std::vector<int> leaving;
    std::size_t next = 0;
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        if (next < visible.size() && rows_[index]->id == visible[next]->id) {
            ++next;
        } else {
            leaving.push_back(static_cast<int>(index));
        }
    }
    const auto leavingRuns = runs(leaving);
    if (next != visible.size() || leavingRuns.size() > separateChangeLimit) {
        return false;
    }
    std::vector<UUID> left;
    left.reserve(leaving.size());
    for (const int row : leaving) {
        left.push_back(rows_[static_cast<std::size_t>(row)]->id);
    }
    removeRuns(leavingRuns);
    for (const UUID& id : left) {
        rowOf_.erase(id);
    }
    for (auto index = static_cast<std::size_t>(leaving.front()); index < rows_.size(); ++index) {
        rowOf_[rows_[index]->id] = static_cast<int>(index);
    }
    return true;
}

// Removals (last first), then moves of the rows outside a longest run already in order, then arrivals
// (first first): each step leaves the rows consistent with the signals sent so far. False, changing
// nothing, when that would take more than separateChangeLimit steps.
bool TransferListModel::rearrangeRowByRow(const std::vector<const TransferJob*>& visible,
                                          const std::unordered_map<UUID, int>& newRows) {
    std::vector<int> leaving;
    std::vector<int> staying; // new positions of the rows that stay, in their current order
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        const auto found = newRows.find(rows_[index]->id);
        if (found == newRows.end()) {
            leaving.push_back(static_cast<int>(index));
        } else {
            staying.push_back(found->second);
        }
    }
    const auto leavingRuns = runs(leaving);
    const std::vector<std::size_t> inOrder = longestIncreasing(staying);
    const std::size_t moves = staying.size() - inOrder.size();
    std::vector<int> arriving;
    for (std::size_t index = 0; index < visible.size(); ++index) {
        if (!rowOf_.contains(visible[index]->id)) {
            arriving.push_back(static_cast<int>(index));
        }
    }
    const auto arrivingRuns = runs(arriving);
    if (leavingRuns.size() + moves + arrivingRuns.size() > separateChangeLimit) {
        return false;
    }

    removeRuns(leavingRuns);

    if (moves > 0) {
        std::unordered_set<UUID> settled;
        for (const std::size_t index : inOrder) {
            settled.insert(rows_[index]->id);
        }
        std::vector<std::pair<int, UUID>> toMove; // new position, job
        for (std::size_t index = 0; index < rows_.size(); ++index) {
            if (!settled.contains(rows_[index]->id)) {
                toMove.emplace_back(staying[index], rows_[index]->id);
            }
        }
        std::sort(toMove.begin(), toMove.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto newRow = [&](const TransferJob* job) {
            return newRows.at(job->id);
        };
        for (const auto& [target, id] : toMove) {
            const auto source =
                static_cast<int>(std::find_if(rows_.begin(), rows_.end(),
                                              [&](const TransferJob* job) { return job->id == id; }) -
                                 rows_.begin());
            // Before the first settled row that belongs after it, else at the end.
            auto destination = static_cast<int>(rows_.size());
            for (std::size_t index = 0; index < rows_.size(); ++index) {
                if (settled.contains(rows_[index]->id) && newRow(rows_[index]) > target) {
                    destination = static_cast<int>(index);
                    break;
                }
            }
            if (destination != source && destination != source + 1) {
                beginMoveRows({}, source, source, {}, destination);
                const TransferJob* moving = rows_[static_cast<std::size_t>(source)];
                rows_.erase(rows_.begin() + source);
                rows_.insert(rows_.begin() + (destination > source ? destination - 1 : destination), moving);
                endMoveRows();
            }
            settled.insert(id);
        }
    }

    for (const auto& [first, last] : arrivingRuns) {
        beginInsertRows({}, first, last);
        for (int index = first; index <= last; ++index) {
            rows_.insert(rows_.begin() + index, visible[static_cast<std::size_t>(index)]);
        }
        endInsertRows();
    }
    return true;
}

// One layout change: rows keep their jobs (and texts) by identifier, persistent indexes follow their jobs,
// and those of jobs that left become invalid.
void TransferListModel::rearrangeAtOnce(const std::vector<const TransferJob*>& visible,
                                        const std::unordered_map<UUID, int>& newRows) {
    Q_EMIT layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    std::vector<std::optional<int>> moved;
    moved.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex& index : before) {
        const auto found = newRows.find(rows_[static_cast<std::size_t>(index.row())]->id);
        moved.push_back(found == newRows.end() ? std::nullopt : std::optional<int>(found->second));
    }
    // Rows that stay keep their previous jobs, for the comparison that follows.
    Rows arranged;
    arranged.reserve(visible.size());
    for (const TransferJob* job : visible) {
        const auto found = rowOf_.find(job->id);
        arranged.push_back(found == rowOf_.end() ? job : rows_[static_cast<std::size_t>(found->second)]);
    }
    rows_ = std::move(arranged);
    QModelIndexList after;
    after.reserve(before.size());
    for (const auto& row : moved) {
        after.append(row ? index(*row) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged();
}

void TransferListModel::rebuildRowIndex() {
    rowOf_.clear();
    rowOf_.reserve(rows_.size());
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        rowOf_.emplace(rows_[index]->id, static_cast<int>(index));
    }
}

std::unordered_set<UUID> TransferListModel::takeConnectionNames(const TransferQueueSnapshot& snapshot) {
    std::unordered_map<UUID, QString> names;
    for (const ConnectionInstance& instance : snapshot.instances) {
        names.try_emplace(instance.id, QString::fromStdString(instance.profile.name));
    }
    std::unordered_set<UUID> renamed;
    for (const auto& [id, name] : names) {
        const auto found = connectionNames_.find(id);
        if (found == connectionNames_.end() || found->second != name) {
            renamed.insert(id);
        }
    }
    for (const auto& [id, name] : connectionNames_) {
        if (!names.contains(id)) {
            renamed.insert(id);
        }
    }
    connectionNames_ = std::move(names);
    return renamed;
}

std::vector<int> TransferListModel::takeValues(const std::vector<const TransferJob*>& visible,
                                               const std::unordered_set<UUID>& renamedInstances,
                                               bool renameAll) {
    std::vector<int> changed;
    const bool namesShown = showsConnections();
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        const TransferJob*& row = rows_[index];
        bool different = renameAll || (namesShown && renamedInstances.contains(row->connectionInstanceID));
        if (row != visible[index] && showsDifferently(*row, *visible[index])) {
            different = true;
        }
        row = visible[index];
        if (different) {
            contents_.erase(row->id);
            changed.push_back(static_cast<int>(index));
        }
    }
    return changed;
}

std::vector<int> TransferListModel::takeActivity() {
    std::vector<int> changed;
    std::unordered_map<UUID, TransferActivity> listed;
    for (const auto& [id, entry] : model_.activity()) {
        const auto found = rowOf_.find(id);
        if (found == rowOf_.end()) {
            continue;
        }
        const auto before = activity_.find(id);
        if (before == activity_.end() || before->second != entry) {
            contents_.erase(id);
            changed.push_back(found->second);
        }
        listed.emplace(id, entry);
    }
    for (const auto& [id, entry] : activity_) {
        if (const auto found = rowOf_.find(id); found != rowOf_.end() && !listed.contains(id)) {
            contents_.erase(id);
            changed.push_back(found->second);
        }
    }
    activity_ = std::move(listed);
    return changed;
}

void TransferListModel::reportChanged(std::vector<int> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (const auto& [first, last] : runs(rows)) {
        Q_EMIT dataChanged(index(first), index(last));
    }
}

void TransferListModel::countRows() {
    const Date now = model_.clock()->now();
    completedCount_ = 0;
    countingDown_.clear();
    for (const TransferJob* job : rows_) {
        const TransferState& state = job->state;
        if (state.is(TransferState::Case::completed)) {
            ++completedCount_;
        } else if (const auto* retry = state.retry(); retry != nullptr && retry->at.secondsSince(now) > 0) {
            countingDown_.insert(job->id);
        }
    }
    if (countingDown_.empty()) {
        countdown_.stop();
    } else if (!countdown_.isActive()) {
        countdown_.start();
    }
}

void TransferListModel::tickCountdowns() {
    const Date now = model_.clock()->now();
    std::vector<int> changed;
    for (auto id = countingDown_.begin(); id != countingDown_.end();) {
        const auto found = rowOf_.find(*id);
        if (found == rowOf_.end()) {
            id = countingDown_.erase(id);
            continue;
        }
        const TransferJob& job = *rows_[static_cast<std::size_t>(found->second)];
        contents_.erase(job.id);
        changed.push_back(found->second);
        const auto* retry = job.state.retry();
        // Once the date has passed the row reads "Reconnecting…" and stays so.
        id = retry == nullptr || retry->at.secondsSince(now) <= 0 ? countingDown_.erase(id) : std::next(id);
    }
    reportChanged(std::move(changed));
    if (countingDown_.empty()) {
        countdown_.stop();
    }
}

int TransferListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

const TransferActivity* TransferListModel::activity(int row) const {
    const auto found = activity_.find(rows_[static_cast<std::size_t>(row)]->id);
    return found == activity_.end() ? nullptr : &found->second;
}

TransferRowContent TransferListModel::content(int row) const {
    const TransferJob& job = *rows_[static_cast<std::size_t>(row)];
    if (const TransferRowContent* kept = contents_.find(job.id)) {
        return *kept;
    }
    std::optional<QString> connection;
    if (showsConnections()) {
        const auto found = connectionNames_.find(job.connectionInstanceID);
        connection = found == connectionNames_.end() ? tr("Connection") : found->second;
    }
    return contents_.insert(job.id,
                            transferRowContent(job, activity(row), connection, model_.clock()->now(), home_));
}

std::optional<int> TransferListModel::row(const UUID& jobID) const {
    const auto found = rowOf_.find(jobID);
    return found == rowOf_.end() ? std::nullopt : std::optional<int>(found->second);
}

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return content(index.row()).title;
    case Qt::ToolTipRole:
        // A name such as "<b>x</b>" would otherwise be taken for formatting.
        return Qt::convertFromPlainText(content(index.row()).title, Qt::WhiteSpaceNormal);
    case Qt::AccessibleTextRole: {
        const TransferRowContent& shown = content(index.row());
        return shown.title + QStringLiteral(", ") + shown.status;
    }
    case jobIDRole:
        return QString::fromStdString(job(index.row()).id.uuidString());
    default:
        return {};
    }
}

Qt::ItemFlags TransferListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::ItemIsDropEnabled;
    }
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList TransferListModel::mimeTypes() const {
    return {QString::fromLatin1(jobIDsMimeType)};
}

QMimeData* TransferListModel::mimeData(const QModelIndexList& indexes) const {
    std::vector<int> rows;
    for (const QModelIndex& index : indexes) {
        if (index.isValid() && index.row() < rowCount()) {
            rows.push_back(index.row());
        }
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QByteArray ids;
    for (const int row : rows) {
        ids += QByteArray::fromStdString(job(row).id.uuidString()) + '\n';
    }
    auto* data = new QMimeData();
    data->setData(QString::fromLatin1(jobIDsMimeType), ids);
    return data;
}

std::vector<UUID> TransferListModel::jobIDs(const QMimeData* data) {
    std::vector<UUID> ids;
    if (data == nullptr || !data->hasFormat(QString::fromLatin1(jobIDsMimeType))) {
        return ids;
    }
    for (const QByteArray& line : data->data(QString::fromLatin1(jobIDsMimeType)).split('\n')) {
        if (const auto id = UUID::parse(line.toStdString())) {
            ids.push_back(*id);
        }
    }
    return ids;
}

// The list takes its own drops as copies (see TransferListView::dropEvent), so that no view removes rows.
Qt::DropActions TransferListModel::supportedDragActions() const {
    return Qt::MoveAction | Qt::CopyAction;
}

Qt::DropActions TransferListModel::supportedDropActions() const {
    return Qt::MoveAction;
}

bool TransferListModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                        const QModelIndex&) const {
    return data != nullptr && data->hasFormat(QString::fromLatin1(jobIDsMimeType));
}

bool TransferListModel::dropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) {
    return false;
}

} // namespace quillmere
