/*
 * Drives the update check from its HTTP request to the opened page, against a server inside the
 * test process. The check waits on its own thread while the server answers from the test thread's
 * event loop, so a test has to keep that loop turning until the thread has finished. A test sets
 * status, reason and body first, then starts the check, and reads the outcome from the offers, the
 * opened addresses and the recorded log. Version comparison and dialog texts are tested without
 * any request.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "foundation/language_formatter.h"
#include "foundation/update_check.h"
#include "test_support.h"

namespace {

// A one-answer-per-request HTTP server on 127.0.0.1, run by the test's event loop.
class TestHttpServer {
public:
    TestHttpServer() {
        // Port 0 lets the system pick a free port, which url() reads back, so test runs side by
        // side do not collide.
        server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    request += s->readAll();
                    // A request head may arrive in several pieces. The blank line ends it, and
                    // only then is the request counted and queued for an answer.
                    if (!request.contains("\r\n\r\n")) return;
                    ++requests;
                    pending.push_back(s);
                    if (!hold) answer_pending();
                });
            }
        });
    }
    // Answers each waiting socket with the status, reason and body as they stand at this moment.
    // Called by the read handler, or by the test itself while hold is set.
    void answer_pending() {
        for (QTcpSocket* s : pending) {
            const QByteArray head =
                "HTTP/1.1 " + QByteArray::number(status) + " " + reason +
                "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\nConnection: close\r\n\r\n";
            s->write(head + body);
            // Qt closes the connection only after the written bytes have gone out, so the answer
            // is not cut short.
            s->disconnectFromHost();
        }
        // The sockets are closing by now; a later call must not write to them again.
        pending.clear();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/releases/latest").arg(server.serverPort()); }

    QTcpServer server;
    // Collects the bytes of every connection and is not emptied in between, so its start is the
    // start of the first request.
    QByteArray request;
    int requests = 0;
    int status = 200;
    QByteArray reason = "OK";
    QByteArray body;
    // While set, requests are counted but stay unanswered, which keeps a check waiting for as long
    // as a test needs.
    bool hold = false;
    std::vector<QTcpSocket*> pending;
};

// The Qt application must exist before the server's socket is made.
struct AppFirst {
    AppFirst() { test_app(); }
};

// Base classes are constructed before members, so AppFirst creates the application before the http
// member makes its socket.
class UpdateCheckTest : public ::testing::Test, private AppFirst {
protected:
    void SetUp() override { texts.set_language("en_US"); }
    // The first value is the address to query, the second the release page that is opened when the
    // answer's own page is refused.
    UpdateCheckSettings settings() const {
        return {http.url(), QStringLiteral("https://releases.kelo.test/hmi/latest")};
    }
    // One whole check; returns the offers that reached the dialog.
    std::vector<std::pair<QString, QString>> run_check(VersionChecker& checker) {
        std::vector<std::pair<QString, QString>> offers;
        // Stands in for the user: returning true accepts the offer, so the check goes on to open a
        // page.
        checker.set_ask_user([&](QMessageBox& box) {
            offers.emplace_back(box.text(), QString());
            return true;
        });
        // Records the address in place of starting a browser.
        checker.set_open_url([&](const QUrl& u) {
            opened.push_back(u.toString());
            return true;
        });
        checker.check_for_updates();
        // Blocking on the thread here would stop the server as well, since both need this thread's
        // event loop.
        EXPECT_TRUE(spin_until([&] { return checker.check_thread() && checker.check_thread()->isFinished(); }))
            << "requests " << http.requests << " request " << http.request.toStdString();
        run_posted_events();  // the queued signal, posted before the thread ended
        return offers;
    }

    TestHttpServer http;
    // Checkers take a plain pointer to this. They are locals of the test bodies, so the fixture's
    // member outlives them.
    LanguageFormatter texts;
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::vector<QString> opened;
};

}  // namespace

// Parts compare as numbers, so v1.10.0 is newer than v1.9.0, and a missing part counts as zero, so
// v1.5 equals v1.5.0. Blanks around the text and a capital V do not matter, and a text without a
// number is never newer.
TEST(VersionComparison, Table) {
    struct Case {
        const char* latest;
        const char* current;
        bool newer;
    } cases[] = {
        {"v1.5.2", "v1.5.1", true}, {"1.6", "v1.5.1", true},          {"v1.5.1", "1.5.1r", false},
        {"v1.5", "v1.5.0", false},  {"v1.5.1-beta2", "v1.5.1", true}, {"v1.5.0", "v1.5.1", false},
        {" V2.0 ", "v1.9.9", true}, {"v1.10.0", "v1.9.0", true},      {"release", "v1.5.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VersionCheckThread::is_newer_version(c.latest, c.current), c.newer)
            << c.latest << " vs " << c.current;
    RecordingLogger log;
    // The number exceeds 64 bits: the comparison gives false and logs both versions instead of
    // throwing.
    EXPECT_FALSE(VersionCheckThread::is_newer_version("v99999999999999999999999", "v1", &log));
    EXPECT_TRUE(log.contains("Failed to compare versions v99999999999999999999999 and v1: "));
}

TEST_F(UpdateCheckTest, NewerReleaseOffersItsPage) {
    // The page has the scheme and host of the configured one, so it is opened as given.
    http.body = R"({"tag_name": "v1.6.0", "html_url": "https://releases.kelo.test/hmi/v1.6.0"})";
    VersionChecker checker("v1.5.1", nullptr, settings(), log, &texts);
    const auto offers = run_check(checker);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].first,
              QStringLiteral("A new version is available\n\nCurrent version: v1.5.1\nLatest version: v1.6.0"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QStringLiteral("https://releases.kelo.test/hmi/v1.6.0"));
    EXPECT_TRUE(log->has(LogLevel::Info, "Opening release page: https://releases.kelo.test/hmi/v1.6.0"));
    EXPECT_TRUE(http.request.startsWith("GET /releases/latest "));
}

TEST_F(UpdateCheckTest, PageFromAnotherHostIsNotOpened) {
    http.body = R"({"tag_name": "v2.0.0", "html_url": "http://evil.test/download"})";
    VersionChecker checker("v1.5.1", nullptr, settings(), log, &texts);
    run_check(checker);
    // The offer still stands; just the address is replaced by the configured page.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QStringLiteral("https://releases.kelo.test/hmi/latest"));
    EXPECT_TRUE(
        log->has(LogLevel::Warning, "Ignoring release page address from the update answer: http://evil.test/download"));

    // Scheme and host must both match the configured page, the host regardless of case; the path
    // is free to differ.
    EXPECT_FALSE(is_trusted_release_url(QUrl("https://other.test/hmi"), settings()));
    EXPECT_FALSE(is_trusted_release_url(QUrl("http://releases.kelo.test/hmi"), settings()));
    EXPECT_TRUE(is_trusted_release_url(QUrl("https://RELEASES.kelo.test/x"), settings()));
}

TEST_F(UpdateCheckTest, AnswersThatOfferNothing) {
    struct Case {
        int status;
        const char* reason;
        const char* body;
        const char* warning;  // whole line, or its start when it ends in ": "
    } cases[] = {
        {200, "OK", R"({"tag_name": "v1.4.0"})", nullptr},
        {403, "Forbidden", R"({"message": "rate limit"})", "GitHub API rate limit exceeded"},
        {500, "Internal Server Error", "oops", "GitHub API returned status 500"},
        {200, "OK", "{not json", "Invalid JSON response from GitHub API: "},
        {200, "OK", R"({"name": "no tag"})", "GitHub API response missing 'tag_name'"},
        {200, "OK", R"({"tag_name": ""})", "GitHub API response missing 'tag_name'"},
    };
    // The cases share one server and one log, so each sets its answer and clears the records; the
    // count of one line below then covers this case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        http.status = c.status;
        http.reason = c.reason;
        http.body = c.body;
        log->lines.clear();
        opened.clear();
        VersionChecker checker("v1.5.1", nullptr, settings(), log, &texts);
        EXPECT_TRUE(run_check(checker).empty());
        EXPECT_TRUE(opened.empty());
        const auto lines = log->snapshot();
        if (!c.warning) {
            // An older release is a normal outcome and leaves no line at all.
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogLevel::Warning);
        // The parser's own wording follows the colon, so only the start is compared.
        if (std::string(c.warning).ends_with(": ")) {
            EXPECT_TRUE(lines[0].message.starts_with(c.warning)) << lines[0].message;
        } else {
            EXPECT_EQ(lines[0].message, c.warning);
        }
    }
}

TEST_F(UpdateCheckTest, NetworkErrorIsLogged) {
    UpdateCheckSettings s = settings();
    QTcpServer closed;
    // Listening and closing again yields a port that was just free, so the connection is refused.
    closed.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    s.endpoint = QStringLiteral("http://127.0.0.1:%1/").arg(closed.serverPort());
    closed.close();
    VersionChecker checker("v1.5.1", nullptr, s, log, &texts);
    EXPECT_TRUE(run_check(checker).empty());
    EXPECT_TRUE(log->contains("Network error checking for updates: "))
        << (log->lines.empty() ? "" : log->lines[0].message);
}

TEST_F(UpdateCheckTest, SecondCheckWhileOneRunsStartsNothing) {
    http.hold = true;
    http.body = R"({"tag_name": "v1.6.0"})";
    VersionChecker checker("v1.5.1", nullptr, settings(), log, &texts);
    int offers = 0;
    checker.set_ask_user([&](QMessageBox&) {
        ++offers;
        return false;
    });
    checker.check_for_updates();
    VersionCheckThread* first = checker.check_thread();
    // Once the request has arrived, the first check is certainly still running when the second one
    // is asked for.
    ASSERT_TRUE(spin_until([&] { return http.requests == 1; }));
    checker.check_for_updates();
    EXPECT_EQ(checker.check_thread(), first);
    EXPECT_TRUE(log->has(LogLevel::Debug, "Update check already in progress"));
    http.answer_pending();
    ASSERT_TRUE(spin_until([&] { return first->isFinished(); }));
    // The offer is a queued signal to this thread, so it must be delivered before the offers are
    // counted.
    run_posted_events();
    EXPECT_EQ(offers, 1);
    EXPECT_EQ(http.requests, 1);
}

TEST_F(UpdateCheckTest, StoppingAWaitingCheckEndsIt) {
    http.hold = true;
    VersionChecker checker("v1.5.1", nullptr, settings(), log, &texts);
    checker.check_for_updates();
    ASSERT_TRUE(spin_until([&] { return http.requests == 1; }));
    checker.stop_check();
    // Looked at without turning the event loop, so stop_check() itself has to wait until the
    // thread has ended. An ended check also logs no network error.
    EXPECT_TRUE(checker.check_thread()->isFinished());
    EXPECT_TRUE(log->snapshot().empty());
}

TEST_F(UpdateCheckTest, WithoutAnEndpointOnlyADebugLine) {
    VersionChecker checker("v1.5.1", nullptr, UpdateCheckSettings{}, log, &texts);
    EXPECT_TRUE(run_check(checker).empty());
    EXPECT_TRUE(log->has(LogLevel::Debug, "Update check skipped: no release-query endpoint configured"));
    EXPECT_EQ(http.requests, 0);
    // The settings built by default name no endpoint either, so they lead to the same skip.
    EXPECT_TRUE(build_update_check_settings().endpoint.isEmpty());
}

TEST_F(UpdateCheckTest, DialogTexts) {
    VersionChecker checker("v1.5.1", nullptr, settings(), log, &texts);
    QMessageBox box;
    checker.build_update_dialog(box, QStringLiteral("v1.6.0"));
    EXPECT_EQ(box.windowTitle(), QStringLiteral("Update Available"));
    EXPECT_EQ(box.informativeText(), QStringLiteral("Would you like to visit the download page?"));
    EXPECT_EQ(box.icon(), QMessageBox::Information);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QStringLiteral("Visit Page"));
    EXPECT_EQ(box.button(QMessageBox::No)->text(), QStringLiteral("Skip"));
    // button() returns the base class and defaultButton() a QPushButton; the cast gives both sides
    // one pointer type.
    EXPECT_EQ(static_cast<QAbstractButton*>(box.defaultButton()), box.button(QMessageBox::Yes));

    QMessageBox manual;
    checker.build_manual_update_dialog(manual);
    EXPECT_EQ(manual.windowTitle(), QStringLiteral("Check for Updates"));
    EXPECT_EQ(manual.text(), QStringLiteral("Visit our GitHub releases page to check for updates"));
    EXPECT_EQ(manual.button(QMessageBox::Yes)->text(), QStringLiteral("Open Page"));
    EXPECT_EQ(manual.button(QMessageBox::No)->text(), QStringLiteral("Cancel"));

    // The checker already exists, so this shows that texts are looked up when a message is built.
    texts.set_language("zh_CN");
    QMessageBox none;
    checker.build_no_update_message(none);
    EXPECT_EQ(none.text(), QString::fromUtf8("您使用的是最新版本"));
}
