#include "ui/widgets/first_paint.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace {

// Lives on the window until the work has run.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* window, std::function<void()> work, std::chrono::milliseconds limit)
        : QObject(window), work_(std::move(work))
    {
        window->installEventFilter(this);
        QTimer::singleShot(limit, this, [this] { run(); });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The paint event comes before the window's contents reach the screen: the
        // work waits until the event loop is back.
        if (event->type() == QEvent::Paint)
            QTimer::singleShot(0, this, [this] { run(); });
        else if (event->type() == QEvent::Close)
            run();
        return false;
    }

private:
    void run()
    {
        if (!work_)
            return;
        std::function<void()> work = std::move(work_);
        work_ = nullptr;
        deleteLater();
        work();
    }

    std::function<void()> work_;
};

}

void after_first_paint(QWidget* window, std::function<void()> work, std::chrono::milliseconds limit)
{
    new FirstPaint(window, std::move(work), limit);
}
