/*
 * Builds the options, advanced options and about windows, each a top-level widget with an empty
 * grid layout. Only the about window gets content: two fixed rows, and a request to the worker
 * whose answer later fills rows 2 and 3.
 */
#include "ui/keygen.h"

#include "protocol/names.h"

#include <QGridLayout>
#include <QLabel>
#include <QWidget>

namespace {

QWidget* new_window(const QString& title)
{
    // No parent, so each is a separate window and not a child of the wizard page.
    auto* window = new QWidget(nullptr);
    window->setWindowTitle(title);
    window->setLayout(new QGridLayout);
    return window;
}

}

void Window::create_options()
{
    options = new_window(QStringLiteral("Επιλογές"));
}

void Window::create_advanced_options()
{
    advanced_options = new_window(QStringLiteral("Προηγμένες Επιλογές"));
}

void Window::create_about()
{
    about = new_window(QStringLiteral("Πληροφορίες"));
    // The cast holds because new_window always installs a QGridLayout.
    auto* grid = static_cast<QGridLayout*>(about->layout());
    grid->addWidget(new QLabel(QStringLiteral("Έκδοση: 0.6.0"), about), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("Revision: 41450e43"), about), 1, 0);
    w->send({command::getAPIVersion});
}

void Window::save_options() {}
