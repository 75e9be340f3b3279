// The floor for the start-up figures: the main window as the program first shows it
// (title, size, the three menu entries and the first page's widgets) and nothing
// else: no settings, no worker, no log, no secondary windows.

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(500, 200);
    window.setWindowTitle(QStringLiteral("Δημιουργία πιστοποιητικού ΕΔΔΥ"));

    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    grid->addWidget(new QLabel(QStringLiteral("Αναζήτηση οδηγών ΕΔΔΥ..."), page), 0, 0);
    grid->addWidget(new QPushButton(QStringLiteral("Ανανέωση"), page), 2, 0);
    grid->addWidget(new QLabel(QStringLiteral("© 2026 ZELKAR"), page), 3, 0);
    window.setCentralWidget(page);

    QMenuBar* bar = window.menuBar();
    bar->addAction(QStringLiteral("Επιλογές"));
    bar->addAction(QStringLiteral("Προηγμένες Επιλογές"));
    bar->addAction(QStringLiteral("Πληροφορίες"));

    window.show();
    return app.exec();
}
