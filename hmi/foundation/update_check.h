// Asks, once and in the background, whether a newer release of the HMI has
// been published, and offers to open the release page.
//
// The release-query endpoint and the release page address are settings of
// the build (KELO_UPDATE_QUERY_URL, KELO_RELEASE_PAGE_URL); while they are
// empty the check only logs that none is configured. A page address taken
// from the answer is opened only when it is https on the configured host.
#pragma once

#include <functional>

#include <QPointer>
#include <QString>
#include <QThread>
#include <QUrl>

#include "foundation/language_formatter.h"
#include "foundation/logger.h"

class QMessageBox;
class QWidget;

struct UpdateCheckSettings {
    QString endpoint;      // release-query endpoint answering JSON with `tag_name` and `html_url`
    QString release_page;  // page of the latest release, used when the answer names none
};

// The settings this build was made with.
UpdateCheckSettings build_update_check_settings();

// Whether `url` may be opened as the release page: https on the host of the
// configured release page (or of the endpoint when no page is configured).
bool is_trusted_release_url(const QUrl& url, const UpdateCheckSettings& settings);

class VersionCheckThread : public QThread {
    Q_OBJECT
public:
    VersionCheckThread(QString current_version, UpdateCheckSettings settings = build_update_check_settings(),
                       LoggerPtr log = nullptr, QObject* parent = nullptr);

    const QString& current_version() const { return current_version_; }
    const QString& repo_url() const { return settings_.endpoint; }

    // True when `latest` is newer than `current`: digits compared as whole
    // numbers, a leading "v"/"V" and a trailing "r"/"R" ignored. A failure
    // logs a warning and counts as not newer.
    static bool is_newer_version(const QString& latest, const QString& current, Logger* log = nullptr);

signals:
    void update_available(const QString& latest_version, const QString& release_url);

protected:
    void run() override;

private:
    LoggerPtr logger() const;

    QString current_version_;
    UpdateCheckSettings settings_;
    LoggerPtr log_;
};

class VersionChecker : public QObject {
    Q_OBJECT
public:
    // Asks the user whether to open the page; true for Yes.
    using AskUser = std::function<bool(QMessageBox& box)>;
    using OpenUrl = std::function<bool(const QUrl& url)>;

    VersionChecker(QString current_version, QWidget* parent_widget = nullptr,
                   UpdateCheckSettings settings = build_update_check_settings(), LoggerPtr log = nullptr,
                   LanguageFormatter* texts = nullptr);
    ~VersionChecker() override;

    void check_for_updates();
    // Asks a running check to quit and waits for it (the main window's close).
    void stop_check();
    VersionCheckThread* check_thread() const { return check_thread_; }

    void show_update_dialog(const QString& latest_version, const QString& release_url);
    void show_manual_update_dialog();
    void show_no_update_message();

    // The dialogs as built, for showing or for inspection.
    void build_update_dialog(QMessageBox& box, const QString& latest_version) const;
    void build_manual_update_dialog(QMessageBox& box) const;
    void build_no_update_message(QMessageBox& box) const;

    void set_ask_user(AskUser ask) { ask_user_ = std::move(ask); }
    void set_open_url(OpenUrl open) { open_url_ = std::move(open); }

    const QString& current_version() const { return current_version_; }

private:
    LoggerPtr logger() const;
    std::string text(const char* key) const;
    void open_release_page(const QString& release_url);

    QString current_version_;
    QPointer<QWidget> parent_widget_;
    UpdateCheckSettings settings_;
    LoggerPtr log_;
    LanguageFormatter* texts_;
    QPointer<VersionCheckThread> check_thread_;
    AskUser ask_user_;
    OpenUrl open_url_;
};
