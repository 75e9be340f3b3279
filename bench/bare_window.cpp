// The floor for the start-up figures: the main window as the program first shows it
// (title, size, the three menu entries and the first page's widgets) and nothing
// else: no settings, no worker, no log, no secondary windows.
// With "--tokens" it also does what any program that lists tokens must do, on a
// thread of its own: load the program's PKCS#11 module (on Linux p11-kit's proxy,
// which loads every module registered with p11-kit), initialize it and read each
// token's information. That is the floor for the memory once the tokens are discovered.

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QWidget>

#include "worker/pkcs11/cryptoki.h"
#include "worker/platform/platform.h"

#include <cstring>
#include <thread>
#include <vector>

namespace {

void list_tokens()
{
    void* module = platform::load_library(ORMELID_PKCS11_MODULE);
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(platform::find_symbol(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST* p11 = nullptr;
    if (!get_list || get_list(&p11) != CKR_OK)
        return;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (p11->C_Initialize(&args) != CKR_OK)
        return;
    CK_ULONG count = 0;
    if (p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK)
        return;
    std::vector<CK_SLOT_ID> slot_ids(count);
    if (p11->C_GetSlotList(CK_TRUE, slot_ids.data(), &count) != CKR_OK)
        return;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info;
        p11->C_GetTokenInfo(slot_ids[i], &info);
    }
}

}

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
    if (argc > 1 && std::strcmp(argv[1], "--tokens") == 0)
        std::thread(list_tokens).detach();
    return app.exec();
}
