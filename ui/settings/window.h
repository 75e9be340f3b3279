#pragma once
// The main-window record `Window`: the main window and the wizard it shows, and the
// option widgets and settings store behind the menu's windows (options, advanced
// options, About).

#include "ui/wizard/keygen.h"
#include "worker/base/secret.h"

#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QSettings;
class QSpinBox;
class QTimer;
class QVariant;
class QWidget;
class SettingsLayers;
struct Setting;

// One setting's place in the program: its field in the records and its widget in an
// options window.
struct OptionField {
    const Setting& setting;
    QWidget* widget;  // none before the options windows are built
    // The field, in the setting's kind; none for the API key, which is no plain text.
    std::function<QVariant()> get;
    std::function<void(const QVariant&)> set;
};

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
    // The user's own store: the only one that the program writes.
    QSettings* settings = nullptr;
    // The settings as they are used: policies, the user's store and the defaults.
    SettingsLayers* layers = nullptr;
    // Below the options: says that the API key will not outlast this run.
    QLabel* api_key_notice = nullptr;

    QTimer* timer = nullptr;  // the poll tick's timer
    // A version query asked for while the stored API key was still being read: it
    // goes out when the key has arrived, so the worker never waits for the key.
    bool version_query_waiting = false;
    // The API key as the stores hold it (the user's credential store, or the
    // administrator's default), as far as this run knows: the field is written back
    // only when it differs.
    Secret stored_api_key;
    // A plain-text key from the settings file that the credential store has not yet
    // confirmed taking: the file keeps it until then.
    bool plain_key_pending = false;
    Secret plain_api_key_kept;

    // Every setting with its field and widget, in the order of the settings table.
    std::vector<OptionField> option_fields();
    void restore_settings();
    void restore_api_key();
    // The stored API key, once the credential store has answered; nothing when it
    // could not be read.
    void api_key_arrived(std::optional<Secret> key);
    void save_settings();
    void save_api_key();
    void create_options();
    void create_advanced_options();
    void create_about();
    void save_options();
    // Closes to editing the fields whose settings the administrator fixed.
    void show_fixed_settings();
    // Sends "getAPIVersion", or has it sent once the stored API key has arrived.
    void query_api_version();
};
