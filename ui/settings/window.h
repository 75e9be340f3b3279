#pragma once
// The main-window record `Window`: the main window and the wizard it shows, and the
// option widgets and settings store behind the menu's windows (options, advanced
// options, About).

#include "ui/wizard/keygen.h"
#include "worker/base/secret.h"

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QSettings;
class QSpinBox;
class QTimer;
class QWidget;

class Window {
public:
    QMainWindow* mw = nullptr;
    Keygen* w = nullptr;
    QWidget* options = nullptr;
    QWidget* advanced_options = nullptr;
    QWidget* about = nullptr;
    QLineEdit* api_host = nullptr;
    QCheckBox* legacyRACheckBox = nullptr;
    // Shown only where the system has proxy settings to follow (Windows).
    QCheckBox* systemProxyCheckBox = nullptr;
    QLineEdit* api_key = nullptr;
    QComboBox* defKeyComboBox = nullptr;
    QComboBox* RSAlengthCB = nullptr;
    QComboBox* ECcurveCB = nullptr;
    QCheckBox* RSACheckBox = nullptr;
    QCheckBox* ECDSACheckBox = nullptr;
    QSpinBox* CSRSpinBox = nullptr;
    QCheckBox* CSRCheckBox = nullptr;
    QCheckBox* SignCheckBox = nullptr;
    QCheckBox* EncryptCheckBox = nullptr;
    QCheckBox* WrapCheckBox = nullptr;
    QSettings* settings = nullptr;
    // Below the options: says that the API key will not outlast this run.
    QLabel* api_key_notice = nullptr;

    QTimer* timer = nullptr;  // the poll tick's timer
    // A version query asked for while the stored API key was still being read: it
    // goes out when the key has arrived, so the worker never waits for the key.
    bool version_query_waiting = false;
    // The API key as the credential store holds it, as far as this run knows: the
    // field is written back only when it differs.
    Secret stored_api_key;
    // A plain-text key from the settings file that the credential store has not yet
    // confirmed taking: the file keeps it until then.
    bool plain_key_pending = false;
    Secret plain_api_key_kept;

    void restore_settings();
    // The stored API key, once the credential store has answered; nothing when it
    // could not be read.
    void api_key_arrived(std::optional<Secret> key);
    void save_settings();
    void create_options();
    void create_advanced_options();
    void create_about();
    void save_options();
    // Sends "getAPIVersion", or has it sent once the stored API key has arrived.
    void query_api_version();
};
