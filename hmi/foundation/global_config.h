// The HMI's process-wide store.
//
// `global_config()` builds the store at its first use: it sets the constants,
// creates the language texts in the start-up language, sets up the logging
// stack and the log clean-up. Every entry can be read and the changeable ones
// written from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QPointer>

#include "foundation/language_formatter.h"
#include "foundation/log_panel_manager.h"
#include "foundation/logger.h"

class LoggerManager;

class GlobalConfig {
public:
    // The desktop build's flag of the finger panel's first line, which takes
    // no decision on it: kept as the store's entry, read nowhere.
    static constexpr bool DESKTOP_VERSION = true;
    // The switch of the panels' background reads: the status sweep and the
    // diagnostics, scope and communication-settings timers read entries only
    // while it is set. It is set for the whole run; nothing turns it off.
    static constexpr bool background_query_enable = true;
    static constexpr int Scope_Channel_Count = 4;
    static constexpr int FINGER_PER_HAND = 5;
    static constexpr int JOINT_PER_FINGER = 4;
    static constexpr int ObjectIndexStartFrom = 0x2000;
    static constexpr int ObjectIndexEndTo = 0x52A4;

    GlobalConfig();
    GlobalConfig(const GlobalConfig&) = delete;
    GlobalConfig& operator=(const GlobalConfig&) = delete;

    LanguageFormatter& language_formatter() { return language_formatter_; }
    const std::string& default_language() const { return default_language_; }

    // The process logger; replaced once by the main window with the log panel facade.
    LoggerPtr logger() const;
    void update_global_logger(LoggerPtr logger);
    // The manager of the process logger; its `close` ends logging at exit.
    std::shared_ptr<LoggerManager> logger_manager() const;

    // The log panel's manager once the main window has registered it, else null.
    void set_ui_log_manager(LogPanelManagerInterface* manager);
    LogPanelManagerInterface* get_ui_log_manager() const;

    bool Scope_start() const;
    void set_Scope_start(bool on);

    bool logger_system_initialized() const { return logger_system_initialized_; }
    bool log_cleanup_system_initialized() const { return log_cleanup_system_initialized_; }

private:
    mutable std::mutex mutex_;
    LanguageFormatter language_formatter_;
    std::string default_language_;
    LoggerPtr logger_;
    std::shared_ptr<LoggerManager> logger_manager_;
    QPointer<LogPanelManagerInterface> ui_log_manager_;
    bool scope_start_ = false;
    bool logger_system_initialized_ = false;
    bool log_cleanup_system_initialized_ = false;
};

// The store, built at the first call.
GlobalConfig& global_config();

// The process logger now (global_config().logger()). Any thread.
LoggerPtr hmi_log();

// What the platform tells of the user's default locale: its name
// ("zh_TW", "de_DE.UTF-8") or, where the platform has one, a Windows locale
// identifier for when there is no name.
struct SystemLocale {
    std::optional<std::string> name;
    std::optional<int> windows_lcid;
};
using LocaleReader = std::function<SystemLocale()>;

// Reads LC_ALL, LC_MESSAGES, LANG and LANGUAGE, the first that is set.
SystemLocale read_system_locale();
// Replaces the reader the store uses (tests choose the locale with it);
// an empty function restores the platform's.
void set_locale_reader(LocaleReader reader);

// "zh_CN" for a locale whose name begins with "zh", "en_US" for any other;
// without a name, identifier 2052 gives "zh_CN", any other "en_US". A failing
// reader logs ERROR "Failed to detect system language: {e}" and gives "en_US".
std::string get_system_language(const LocaleReader& reader = {}, Logger* log = nullptr);
// The system language when it is "zh_CN" or "en_US", else "zh_CN".
std::string get_default_language(const LocaleReader& reader = {}, Logger* log = nullptr);
