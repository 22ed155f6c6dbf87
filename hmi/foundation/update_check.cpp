/*
 * Compares the running version with the newest published one on a background thread and asks the
 * user whether to open the release page. check_for_updates() starts a VersionCheckThread, whose
 * run() makes one request, reads tag and page address from the JSON answer and emits
 * update_available only for a newer tag. The signal leads to show_update_dialog() on the checker's
 * own thread, and a Yes leads on to open_release_page(). Failed checks end in a log line without a
 * dialog. The thread works on its own copies of version and settings, and it has to end before the
 * checker does.
 */
#include "foundation/update_check.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <QAbstractButton>
#include <QMessageBox>
#include <QDesktopServices>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "foundation/global_config.h"
#include "foundation/text_numbers.h"

#ifndef KELO_UPDATE_QUERY_URL
// A build that sets this must give a string literal, quotes included, because QStringLiteral takes
// nothing else.
#define KELO_UPDATE_QUERY_URL ""
#endif
#ifndef KELO_RELEASE_PAGE_URL
#define KELO_RELEASE_PAGE_URL ""
#endif

UpdateCheckSettings build_update_check_settings() {
    return UpdateCheckSettings{QStringLiteral(KELO_UPDATE_QUERY_URL), QStringLiteral(KELO_RELEASE_PAGE_URL)};
}

bool is_trusted_release_url(const QUrl& url, const UpdateCheckSettings& settings) {
    const QUrl reference(settings.release_page.isEmpty() ? settings.endpoint : settings.release_page);
    const QString host = reference.host();
    // The whole host name has to match, so a subdomain is refused. The test for an empty host
    // keeps two addresses without a host from counting as equal.
    return url.isValid() && url.scheme() == QLatin1String("https") && !host.isEmpty() &&
           url.host().compare(host, Qt::CaseInsensitive) == 0;
}

// ---------------------------------------------------------------------------

VersionCheckThread::VersionCheckThread(QString current_version, UpdateCheckSettings settings, LoggerPtr log,
                                       QObject* parent)
    : QThread(parent),
      current_version_(std::move(current_version)),
      settings_(std::move(settings)),
      log_(std::move(log)) {}

// run() calls this on the check thread, so without a log of its own global_config() is reached
// from that thread.
LoggerPtr VersionCheckThread::logger() const { return log_ ? log_ : global_config().logger(); }

// Each version becomes the list of its digit runs, compared from left to right: "v1.10.0" against
// "1.9" is {1, 10, 0} against {1, 9, 0}, so it is newer. The text between the runs does not count,
// and equal lists are not newer.
bool VersionCheckThread::is_newer_version(const QString& latest, const QString& current, Logger* log) {
    try {
        auto numbers = [](QString text) {
            text = text.trimmed();
            if (text.startsWith(QLatin1Char('v')) || text.startsWith(QLatin1Char('V'))) text.remove(0, 1);
            if (text.endsWith(QLatin1Char('r')) || text.endsWith(QLatin1Char('R'))) text.chop(1);
            static const QRegularExpression digits(QStringLiteral("[0-9]+"));
            std::vector<std::int64_t> out;
            for (auto it = digits.globalMatch(text); it.hasNext();) {
                const std::string run = it.next().captured(0).toStdString();
                const std::optional<std::int64_t> v = parse_whole_number(run, 10, NumberSign::Refused);
                // The reader saturates a number too large to hold: such a
                // version cannot be compared (only the largest one itself is
                // that number).
                const std::size_t first = run.find_first_not_of('0');
                // Leading zeros go first, so that the largest number is recognised by its digits
                // even when written with zeros in front; a run of zeros alone counts as "0".
                const std::string_view magnitude =
                    first == std::string::npos ? std::string_view("0") : std::string_view(run).substr(first);
                if (!v || (*v == std::numeric_limits<std::int64_t>::max() && magnitude != "9223372036854775807"))
                    throw std::overflow_error("version number too large");
                out.push_back(*v);
            }
            return out;
        };
        std::vector<std::int64_t> a = numbers(latest), b = numbers(current);
        const std::size_t n = std::max(a.size(), b.size());
        // Without the padding the longer of two otherwise equal lists would be the greater one,
        // and "1.2.0" would count as newer than "1.2".
        a.resize(n, 0);
        b.resize(n, 0);
        return a > b;
    } catch (const std::exception& e) {
        if (log)
            log->warning("Failed to compare versions " + latest.toStdString() + " and " + current.toStdString() + ": " +
                         e.what());
        return false;
    }
}

void VersionCheckThread::run() {
    // Held for the whole run, so the plain pointer given to is_newer_version() stays valid.
    LoggerPtr log = logger();
    if (settings_.endpoint.isEmpty()) {
        log->debug("Update check skipped: no release-query endpoint configured");
        return;
    }
    try {
        // Made inside run() and not as a member: a network manager belongs to the thread that
        // creates it, and the thread object itself lives in its creator's thread.
        QNetworkAccessManager network;
        QNetworkRequest request{QUrl(settings_.endpoint)};
        // Ten seconds without data abort the request. finished() then comes with an error, so the
        // loop below ends and the failure is logged.
        request.setTransferTimeout(10000);
        request.setRawHeader("Accept", "application/json");
        request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("kelo-hand-hmi/") + current_version_);
        // Declared after the manager and so destroyed before it; the manager is the reply's parent
        // and would otherwise delete it first.
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        QEventLoop loop;
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that has already finished sends no second signal, and the loop would then wait
        // for nothing.
        if (!reply->isFinished()) loop.exec();  // also ends when the thread is asked to quit
        // The loop ended without an answer, so stop_check() has called quit(): the request is
        // dropped without a log line.
        if (!reply->isFinished()) {
            reply->abort();
            return;
        }
        const QVariant status_attr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // 0 means that no HTTP answer came at all; that case falls through to the network error
        // below. The status is looked at before error(), because Qt reports a status such as 403
        // as an error too and the specific messages would never be reached.
        const int status = status_attr.isValid() ? status_attr.toInt() : 0;
        if (status == 403) {
            log->warning("GitHub API rate limit exceeded");
            return;
        }
        if (status != 0 && status != 200) {
            log->warning("GitHub API returned status " + std::to_string(status));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            log->warning("Network error checking for updates: " + reply->errorString().toStdString());
            return;
        }
        const QByteArray body = reply->readAll();
        nlohmann::json answer;
        try {
            answer = nlohmann::json::parse(body.begin(), body.end());
        } catch (const nlohmann::json::exception& e) {
            log->warning(std::string("Invalid JSON response from GitHub API: ") + e.what());
            return;
        }
        QString tag;
        if (answer.is_object()) {
            auto it = answer.find("tag_name");
            if (it != answer.end() && it->is_string()) tag = QString::fromStdString(it->get<std::string>());
        }
        // Covers an answer that is no object, and a tag that is missing, empty or no string.
        if (tag.isEmpty()) {
            log->warning("GitHub API response missing 'tag_name'");
            return;
        }
        if (!is_newer_version(tag, current_version_, log.get())) return;
        // The configured page stays in place when the answer names no address or a refused one, so
        // the newer version is still announced.
        QString page = settings_.release_page;
        // A tag was found, so `answer` is known to be an object here.
        auto html = answer.find("html_url");
        if (html != answer.end() && html->is_string()) {
            const QUrl offered(QString::fromStdString(html->get<std::string>()));
            if (is_trusted_release_url(offered, settings_)) {
                page = offered.toString();
            } else {
                log->warning("Ignoring release page address from the update answer: " + html->get<std::string>());
            }
        }
        emit update_available(tag, page);
    } catch (const std::exception& e) {
        log->warning(std::string("Failed to check for updates: ") + e.what());
    }
}

// ---------------------------------------------------------------------------

VersionChecker::VersionChecker(QString current_version, QWidget* parent_widget, UpdateCheckSettings settings,
                               LoggerPtr log, LanguageFormatter* texts)
    : QObject(parent_widget),
      current_version_(std::move(current_version)),
      parent_widget_(parent_widget),
      settings_(std::move(settings)),
      log_(std::move(log)),
      texts_(texts) {}

// The thread is a child of this object, and destroying a QThread that still runs ends the program;
// so it is stopped before QObject deletes its children.
VersionChecker::~VersionChecker() { stop_check(); }

LoggerPtr VersionChecker::logger() const { return log_ ? log_ : global_config().logger(); }

std::string VersionChecker::text(const char* key) const {
    // A formatter passed in is kept as a plain pointer and has to outlive the checker.
    LanguageFormatter& f = texts_ ? *texts_ : global_config().language_formatter();
    return f.get_text(key);
}

void VersionChecker::check_for_updates() {
    if (check_thread_ && check_thread_->isRunning()) {
        logger()->debug("Update check already in progress");
        return;
    }
    // The finished thread of the last check is kept until the next one begins, so check_thread()
    // can still return it.
    if (check_thread_) delete check_thread_.data();
    auto* thread = new VersionCheckThread(current_version_, settings_, log_, this);
    // run() emits from the check thread while the checker lives in another, so Qt queues the call
    // and the dialog opens in the checker's thread.
    connect(thread, &VersionCheckThread::update_available, this, &VersionChecker::show_update_dialog);
    check_thread_ = thread;
    thread->start();
}

void VersionChecker::stop_check() {
    if (check_thread_ && check_thread_->isRunning()) {
        // quit() ends the event loop run() waits in, or keeps it from starting if run() has not
        // come that far. wait() then blocks the caller until run() has returned.
        check_thread_->quit();
        check_thread_->wait();
    }
}

namespace {

// A question box whose Yes (the default) and No buttons carry their own texts.
void fill_yes_no_box(QMessageBox& box, const QString& title, const QString& text, const QString& information,
                     QMessageBox::Icon icon, const QString& yes, const QString& no) {
    box.setWindowTitle(title);
    box.setText(text);
    box.setInformativeText(information);
    box.setIcon(icon);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    // The buttons exist only after setStandardButtons(). Changing just their texts keeps their
    // standard codes, so the result of exec() can still be compared with Yes.
    box.button(QMessageBox::Yes)->setText(yes);
    box.button(QMessageBox::No)->setText(no);
}

}  // namespace

void VersionChecker::build_update_dialog(QMessageBox& box, const QString& latest_version) const {
    auto q = [this](const char* key) { return QString::fromStdString(text(key)); };
    fill_yes_no_box(box, q("update_available"),
                    q("new_version_available") + QStringLiteral("\n\n") + q("current_version") + QStringLiteral(": ") +
                        current_version_ + QStringLiteral("\n") + q("latest_version") + QStringLiteral(": ") +
                        latest_version,
                    q("visit_download_page"), QMessageBox::Information, q("visit_page"), q("skip"));
}

void VersionChecker::build_manual_update_dialog(QMessageBox& box) const {
    auto q = [this](const char* key) { return QString::fromStdString(text(key)); };
    fill_yes_no_box(box, q("check_for_updates"), q("visit_github_releases"), q("open_download_page"),
                    QMessageBox::Question, q("open_page"), q("cancel"));
}

void VersionChecker::build_no_update_message(QMessageBox& box) const {
    box.setWindowTitle(QString::fromStdString(text("check_for_updates")));
    box.setText(QString::fromStdString(text("no_updates_available")));
    box.setIcon(QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Ok);
}

void VersionChecker::open_release_page(const QString& release_url) {
    // Happens when neither the settings nor the answer gave a page.
    if (release_url.isEmpty()) {
        logger()->warning("No release page address configured");
        return;
    }
    logger()->info("Opening release page: " + release_url.toStdString());
    const QUrl url(release_url);
    if (open_url_) {
        open_url_(url);
    } else {
        QDesktopServices::openUrl(url);
    }
}

void VersionChecker::show_update_dialog(const QString& latest_version, const QString& release_url) {
    // If the parent window is gone by now, the QPointer gives null and the box opens without a
    // parent.
    QMessageBox box(parent_widget_.data());
    build_update_dialog(box, latest_version);
    // A function set with set_ask_user() takes the place of the modal exec(), which blocks until
    // the box is closed. Any result but Yes leaves the page unopened.
    const bool yes = ask_user_ ? ask_user_(box) : box.exec() == QMessageBox::Yes;
    if (yes) open_release_page(release_url);
}

void VersionChecker::show_manual_update_dialog() {
    QMessageBox box(parent_widget_.data());
    build_manual_update_dialog(box);
    const bool yes = ask_user_ ? ask_user_(box) : box.exec() == QMessageBox::Yes;
    // No answer from the endpoint is at hand here, so the configured page is the only candidate.
    if (yes) open_release_page(settings_.release_page);
}

void VersionChecker::show_no_update_message() {
    QMessageBox box(parent_widget_.data());
    build_no_update_message(box);
    // The box only informs, so the result is dropped in both cases.
    if (ask_user_) {
        ask_user_(box);
    } else {
        box.exec();
    }
}
