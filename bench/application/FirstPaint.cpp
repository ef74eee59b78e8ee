// Preloaded into the application by startup.py (LD_PRELOAD): writes the CLOCK_MONOTONIC time, in
// nanoseconds, at which the first top-level window has been painted and flushed to the screen into the file
// $QUILLMERE_FIRST_PAINT_FILE. The executable stays the shipped one.
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <ctime>

namespace {

class FirstPaintWatcher final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!seen_ && event->type() == QEvent::Paint && widget != nullptr && widget->isWindow()) {
            seen_ = true;
            // The paint and the flush to the screen run in this same pass of the event loop; a zero timer
            // fires once both are done.
            QTimer::singleShot(0, this, &FirstPaintWatcher::record);
        }
        return false;
    }

private:
    void record() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        QFile file(qEnvironmentVariable("QUILLMERE_FIRST_PAINT_FILE"));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QByteArray::number(static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec));
        }
        QCoreApplication::instance()->removeEventFilter(this);
    }

    bool seen_ = false;
};

void watch() {
    if (qEnvironmentVariableIsEmpty("QUILLMERE_FIRST_PAINT_FILE")) {
        return;
    }
    QCoreApplication* application = QCoreApplication::instance();
    application->installEventFilter(new FirstPaintWatcher(application));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watch)
