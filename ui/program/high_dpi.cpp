#include "ui/program/high_dpi.h"

#include <QCoreApplication>
#include <QGuiApplication>

void enable_high_dpi_scaling()
{
#ifdef _WIN32
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    // Icons drawn from their larger renderings rather than blown up.
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#endif
}
