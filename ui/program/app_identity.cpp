#include "ui/program/app_identity.h"

#include <QApplication>
#include <QIcon>

void set_app_identity()
{
    QGuiApplication::setDesktopFileName(QStringLiteral("gr.zelkar.ormelid"));
}

void set_app_icon()
{
    // The icon's renderings are built into the binary, so the windows show it wherever
    // the program runs, installed or not.
    Q_INIT_RESOURCE(ormelid_icon);
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/ormelid/icon-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
}
