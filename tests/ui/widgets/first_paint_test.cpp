// Work kept until the first window has been painted: it runs once, after the paint,
// and still runs when the window is never painted or is closed before it is.

#include "ui/widgets/first_paint.h"

#include <QPainter>
#include <QWidget>
#include <QtTest>

#include <chrono>
#include <vector>

using namespace std::chrono_literals;

namespace {

class CountedPaints : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        ++paints;
        QPainter(this).fillRect(rect(), Qt::white);
    }
};

}

class FirstPaintTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after the paint, not before, and only once however often the window is
    // painted again.
    void runs_once_after_the_first_paint()
    {
        CountedPaints window;
        window.resize(200, 100);
        std::vector<int> paints_seen;
        after_first_paint(&window, [&] { paints_seen.push_back(window.paints); }, 60s);
        window.show();
        QVERIFY(paints_seen.empty());
        QVERIFY(QTest::qWaitFor([&] { return !paints_seen.empty(); }, 10000));
        QCOMPARE(paints_seen.front(), 1);
        window.repaint();
        window.hide();
        window.show();
        QTest::qWait(100);
        QVERIFY(window.paints > 1);
        QCOMPARE(paints_seen.size(), std::size_t(1));
    }

    // The cases where no paint comes: the limit runs the work, and so does the close.
    void runs_without_a_paint_data()
    {
        QTest::addColumn<bool>("closed");
        QTest::newRow("never shown, the limit passes") << false;
        QTest::newRow("closed before it was painted") << true;
    }

    void runs_without_a_paint()
    {
        QFETCH(bool, closed);
        CountedPaints window;
        int runs = 0;
        after_first_paint(&window, [&] { ++runs; }, closed ? 60s : 50ms);
        QCOMPARE(runs, 0);
        if (closed) {
            window.close();
            QCOMPARE(runs, 1);
        } else {
            QVERIFY(QTest::qWaitFor([&] { return runs > 0; }, 10000));
        }
        QTest::qWait(100);
        QCOMPARE(window.paints, 0);
        QCOMPARE(runs, 1);
    }
};

QTEST_MAIN(FirstPaintTest)
#include "first_paint_test.moc"
