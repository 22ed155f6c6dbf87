/*
 * Takes the program from its environment settings to a shown main window, runs the event loop and
 * cleans up afterwards. run_main calls the numbered steps in order, and they hand their results on
 * through StartupSession, while raw pointers to the splash, adapter and window are kept in the
 * process state for code that runs outside the sequence. A signal is handled between events and
 * leaves a flag; check_signal_end turns that flag into an exception that unwinds the steps and
 * ends with status 0. Failures are shown in a box, which is only logged on platforms without a
 * display.
 */
#include "main/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QRawFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QSplashScreen>
#include <QStringList>
#include <QThread>

#include "control/data_update_thread.h"
#include "control/device_controller.h"
#include "control/transport_adapter.h"
#include "control/user_callback.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "main/app_paths.h"
#include "main/child_process.h"
#include "main/kelohub_process.h"
#include "main/single_instance_checker.h"
#include "main/window_app.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"

namespace fs = std::filesystem;

namespace {

// A factor as the log writes a number with a fraction: "1.0", "1.25".
std::string factor_text(double factor) {
    std::string text = fmt::format("{}", factor);
    // A whole number comes out of the format without a point, so 1.0 gives "1" and gets ".0"
    // added; "1.25" and "1e+20" are left alone, and the "n" keeps "inf" and "nan" unchanged.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// Start-up ends early, with status 0, because a signal's end has run.
struct SignalEnd {};

// Needed after every step that may have processed events, since a signal's end can run in there.
// SignalEnd is not a std::exception, so handlers for ordinary errors do not take it for one.
void check_signal_end() {
    if (hmi_process_state().signal_end) throw SignalEnd{};
}

// Where no one can answer a box (the offscreen and minimal platforms), every
// box is logged and answered with its default button instead of waiting.
class HeadlessDialogs : public DialogService {
public:
    QMessageBox::StandardButton message(const MessageRequest& r) override {
        hmi_log()->warning("message box (no display to show it): " + r.title.toStdString() + ": " +
                           r.text.toStdString());
        // The request's default wins, then Ok, then the lowest button bit that is set: a box with
        // Yes and No and no default is answered Yes, because Yes has the lower bit.
        if (r.default_button != QMessageBox::NoButton) return r.default_button;
        if (r.buttons & QMessageBox::Ok) return QMessageBox::Ok;
        for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
            if (r.buttons & bit) return static_cast<QMessageBox::StandardButton>(bit);
        }
        return QMessageBox::NoButton;
    }
    FileAnswer open_file(const FileRequest&) override { return {}; }
    FileAnswer save_file(const FileRequest&) override { return {}; }
    // No item here, and Rejected from exec below, are what a caller gets from a user who cancels.
    std::optional<QString> choose_item(const ItemRequest&) override { return std::nullopt; }
    int exec(QDialog&) override { return QDialog::Rejected; }
};

void install_headless_dialogs_if_needed() {
    // Static because the dialog service keeps being used through this pointer after the function
    // returns. The platform name is known only once an application object exists, so call this
    // after creating it.
    static HeadlessDialogs headless;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) set_dialog_service(&headless);
}

QSplashScreen* make_splash() {
    QPixmap image(400, 300);
    image.fill(QColor(40, 40, 40));
    {
        // The inner block ends the painter before the pixmap is handed to the splash; a pixmap
        // should not be copied while it is being painted on.
        QPainter painter(&image);
        painter.setPen(Qt::white);
        QFont font(QStringLiteral("Arial"), 24);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Kelo Hand HMI\nStarting..."));
    }
    auto* splash = new QSplashScreen(image, Qt::WindowStaysOnTopHint);
    splash->show();
    // The event loop does not run yet, so the splash is painted only when events are processed by
    // hand.
    QCoreApplication::processEvents();
    return splash;
}

void splash_message(QSplashScreen* splash, const QString& message) {
    if (splash) {
        splash->showMessage(message, Qt::AlignBottom | Qt::AlignHCenter, Qt::white);
        // Besides repainting the splash, this lets the signal notifier fire, which is why the
        // check follows at once.
        QCoreApplication::processEvents();
    }
    check_signal_end();
}

// The steps after the event loop: the device off the hub, the workers, the
// client, the hub. An error skips the steps after it.
void shutdown_steps(DeviceController& dev, SocketClient& client, WindowApp& window, TransportAdapter& adapter) {
    try {
        // The device is taken off while the adapter and the hub still run, because both are
        // stopped further down.
        dev.delete_device(client.device_name());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (window.data_thread) {
            window.data_thread->stop();
            // Stopping only asks the thread to end; waiting for it makes sure it no longer runs
            // when the adapter is stopped.
            window.data_thread->wait();
        }
        adapter.stop();
        stop_kelohub();
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("error cleaning up resources: ") + e.what());
    }
}

}  // namespace

HmiProcessState& hmi_process_state() {
    // Created on first use and never destroyed, so hooks that run late in the process's end can
    // still read it.
    static auto* state = new HmiProcessState();
    return *state;
}

// False tells Qt that the event was not consumed, so each native event goes on to its normal
// handling.
bool GlobalExceptionHandler::nativeEventFilter(const QByteArray&, void*, qintptr*) { return false; }

// Must run before the application object is created, because Qt reads these variables while it
// starts its platform layer. Changing the environment is also not thread-safe, so it belongs
// before any thread starts.
void set_display_environment() {
#ifdef __linux__
    const char* empty_vars[] = {"QT_QPA_PLATFORMTHEME", "GTK_THEME", "GTK_ICON_THEME", "XDG_CURRENT_DESKTOP"};
    for (const char* name : empty_vars) ::setenv(name, "", 1);
    ::setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
    ::setenv("QT_QPA_NO_GTK", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("GDK_PIXBUF_MODULE_FILE", "/dev/null", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    const char* current = std::getenv("QT_QPA_PLATFORM");
    // A platform chosen from outside is kept. Otherwise a Wayland display gives "wayland", WSL
    // without one gives "wayland;xcb", which Qt tries from left to right, and anything else gives
    // "xcb".
    if (!current || !*current) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const char* wsl = std::getenv("WSL_DISTRO_NAME");
        const char* platform = (wayland && *wayland) ? "wayland" : (wsl && *wsl) ? "wayland;xcb" : "xcb";
        ::setenv("QT_QPA_PLATFORM", platform, 1);
    }
#endif
}

double font_scale_factor(double logical_dpi, double device_pixel_ratio) {
    // 96 dpi at ratio 1 is the unscaled case and gives 1.0; 120 dpi gives 1.25. The ends are cut
    // off: 72 dpi would be 0.75 and becomes 0.8, 144 dpi at ratio 2 would be 3.0 and becomes 2.0.
    return std::clamp(logical_dpi / 96.0 * device_pixel_ratio, 0.8, 2.0);
}

double get_font_scale_factor() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // With no screen the factor counts as unscaled, so check_display_scaling shows no warning.
    if (!screen) return 1.0;
    return font_scale_factor(screen->logicalDotsPerInch(), screen->devicePixelRatio());
}

// A font can list a character and still have an empty glyph for it, so the character table alone
// is not enough: the glyph is rendered and searched for one covered pixel.
bool font_draws(const QFont& font, QChar symbol) {
    const QRawFont raw = QRawFont::fromFont(font);
    if (!raw.isValid() || !raw.supportsCharacter(symbol)) return false;
    const QList<quint32> glyphs = raw.glyphIndexesForString(QString(symbol));
    // Glyph index 0 is the font's "missing character" glyph, which has ink of its own and would
    // pass the pixel test.
    if (glyphs.size() != 1 || glyphs[0] == 0) return false;
    // The glyph's coverage: an index (a grey level) per pixel, or an alpha.
    const QImage ink = raw.alphaMapForGlyph(glyphs[0]);
    for (int y = 0; y < ink.height(); ++y) {
        for (int x = 0; x < ink.width(); ++x) {
            const bool covered = ink.format() == QImage::Format_Indexed8 ? ink.pixelIndex(x, y) != 0
                                 : ink.format() == QImage::Format_Alpha8 ? ink.constScanLine(y)[x] != 0
                                                                         : qAlpha(ink.pixel(x, y)) != 0;
            if (covered) return true;
        }
    }
    return false;
}

// Returns the font unchanged when it already draws every symbol, and also when no installed family
// does; the caller tells by comparison whether there is anything to set. The size and weight carry
// over, because each candidate is a copy with only its families replaced.
QFont font_drawing(const QFont& font, const QString& symbols) {
    const auto draws_all = [&](const QFont& f) {
        for (const QChar c : symbols)
            if (!font_draws(f, c)) return false;
        return true;
    };
    if (draws_all(font)) return font;
    // The usual Latin faces of the desktops first, then any installed one.
    QStringList candidates{QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                           QStringLiteral("Noto Sans"), QStringLiteral("Arial")};
    candidates += QFontDatabase::families(QFontDatabase::Latin);
    for (const QString& family : candidates) {
        if (!QFontDatabase::hasFamily(family)) continue;
        QFont candidate = font;
        // Tested with this single family, so that the result does not come from another family in
        // the font's own list.
        candidate.setFamilies({family});
        if (!draws_all(candidate)) continue;
        QFont out = font;
        QStringList families{family};
        // The former families stay behind the new one as fallbacks: a font "A" helped by DejaVu
        // Sans ends up as "DejaVu Sans", "A". A font without a family list contributes its single
        // family name.
        families += font.families().isEmpty() ? QStringList{font.family()} : font.families();
        out.setFamilies(families);
        return out;
    }
    return font;
}

void use_a_font_that_draws_the_symbols() {
    const QFont font = QApplication::font();
    const QFont drawing = font_drawing(font, QStringLiteral("℃°"));
    // Equal means the default font is good enough or no better one was found; either way the
    // application font stays as it is.
    if (drawing == font) return;
    QApplication::setFont(drawing);
    hmi_log()->info("application font: " + drawing.families().join(QStringLiteral(", ")).toStdString() +
                    " (the default font leaves a symbol blank)");
}

QString display_scaling_text(double factor) {
    // The cast cuts off the fraction of a percent: 1.25 gives 125, 1.3333 gives 133.
    const int percent = static_cast<int>(factor * 100);
    return language_text("display_scaling_warning_info") + ": " + QString::number(percent) + "%\n\n" +
           language_text("display_scaling_warning_info_2");
}

void show_fatal_end(const QString& title, const QString& text) {
    // The splash pointer is null before the splash is made and after run_main has let go of it, so
    // this can be called at any stage of the start-up.
    HmiProcessState& state = hmi_process_state();
    // The splash stays on top of every window: the box would hide behind it.
    if (state.splash) state.splash->close();
    show_critical(nullptr, title, text);
}

void install_lost_connection_notice() {
    SocketClient::set_lost_connection_notice([](const std::string& reason) {
        // Widgets may be touched only on the application's own thread; a loss noticed on another
        // thread, or without an application object, shows nothing here.
        if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread()) return;
        // Behind the box nothing may look live: the main window takes the
        // disconnected look first (its box is the only one).
        if (WindowApp* window = hmi_process_state().window) {
            if (window->top_panel && window->top_panel->handler) window->top_panel->handler->on_hub_lost();
        }
        show_fatal_end(QStringLiteral("Connection Lost"), QStringLiteral("disconnected from server: ") +
                                                              QString::fromStdString(reason) +
                                                              QStringLiteral("\n\nKelo Hand HMI ends now."));
    });
}

void show_startup_error(int& argc, char** argv, const std::string& error) {
    try {
        std::unique_ptr<SafeQApplication> own;
        // When main calls this, run_main has already unwound and its application object is gone,
        // so a new one is made just for the box.
        if (!QCoreApplication::instance()) own = std::make_unique<SafeQApplication>(argc, argv);
        install_headless_dialogs_if_needed();
        show_critical(nullptr, QStringLiteral("Startup Error"),
                      QStringLiteral("Failed to start application: ") + QString::fromStdString(error));
    } catch (...) {
    }
}

namespace {

// The folders the start-up reads: the application's, its resources' and
// the configuration folder among them.
struct StartupFolders {
    fs::path app_dir;
    fs::path resource_dir;
    fs::path config_dir;
};

// 1. Folders.
StartupFolders find_folders() {
    StartupFolders folders;
    folders.app_dir = get_app_dir();
    folders.resource_dir = resource_dir_of(folders.app_dir);
    folders.config_dir = folders.resource_dir / "config";
    hmi_log()->info("application directory: " + folders.app_dir.string());
    hmi_log()->info("source code directory: " + folders.resource_dir.string());
    hmi_log()->info("configuration directory: " + folders.config_dir.string());
    return folders;
}

// 2. The signals' way onto this thread: each byte the handler wrote is read
// between events, and its signal handled here.
std::unique_ptr<QSocketNotifier> watch_signals(SafeQApplication& app) {
    std::unique_ptr<QSocketNotifier> signal_notifier;
    // Without the signal pipe there is nothing to watch and the result is null. The notifier needs
    // the application object first, and the caller must keep it for as long as signals are to be
    // handled.
    if (signal_pipe_read_fd() >= 0) {
        signal_notifier = std::make_unique<QSocketNotifier>(signal_pipe_read_fd(), QSocketNotifier::Read);
        // One activation can stand for several signals: if two numbers were written since the last
        // event, the loop handles both. It ends when the non-blocking pipe is empty.
        QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, &app, guarded([] {
                             while (auto s = read_pending_signal()) signal_handler(*s);
                         }));
    }
    return signal_notifier;
}

// 3. One instance: true when another one runs (the user has been told).
bool another_instance_runs(HmiProcessState& state) {
    // Kept in the process state because is_running also takes the segment when it answers false;
    // destroying the checker would detach it and let a second instance start.
    state.instance = new SingleInstanceChecker();
    if (!state.instance->is_running()) return false;
    hmi_log()->warning("Another instance of Kelo Hand HMI is already running");
    dialogs().message({.parent = nullptr,
                       .icon = QMessageBox::Warning,
                       .title = language_text("single_instance_warning"),
                       .text = language_text("single_instance_warning_info"),
                       .buttons = QMessageBox::Ok});
    hmi_log()->info("Exiting due to another instance already running");
    return true;
}

// 4. The native event filter, kept by the application object.
void install_event_filter(SafeQApplication& app) {
    app.set_native_event_filter(std::make_unique<GlobalExceptionHandler>());
    hmi_log()->info("Global exception handler installed and registered with SafeQApplication");
}

// 5. Display scaling: a scaled display is warned about, and start-up goes on.
void check_display_scaling() {
    hmi_log()->info("Checking display scaling...");
    const double factor = get_font_scale_factor();
    hmi_log()->info("Font scale factor: " + factor_text(factor));
    // Exactly 1.0, which is 96 dpi at ratio 1 or no screen at all, passes without a warning.
    if (factor > 1.0) {
        dialogs().message({.parent = nullptr,
                           .icon = QMessageBox::Warning,
                           .title = language_text("display_scaling_warning"),
                           .text = display_scaling_text(factor),
                           .buttons = QMessageBox::Ok});
        hmi_log()->info("Display scaling warning shown, continuing program execution");
    }
}

// 7. The hub; start-up goes on without it.
void start_hub(QSplashScreen* splash) {
    // A signal that arrived earlier leaves through this call, before the hub is started.
    splash_message(splash, QStringLiteral("Starting kelohub..."));
    hmi_log()->info("Starting kelohub...");
    if (start_kelohub()) {
        hmi_log()->info("kelohub started successfully");
    } else {
        hmi_log()->warning("Warning: Failed to start kelohub, continuing without it...");
    }
}

// 8. The settings file; without one the places searched are listed, the
// user is told and there is none.
std::optional<fs::path> find_settings(const StartupFolders& folders, QSplashScreen* splash) {
    splash_message(splash, QStringLiteral("Loading configuration file..."));
    const SettingsSearch search = find_settings_file(folders.app_dir, folders.resource_dir, folders.config_dir);
    if (!search.found) {
        splash->close();
        std::vector<std::string> lines = {"error: cannot find configuration file user_params.yaml",
                                          "please ensure the configuration file is in one of the following locations:"};
        // The fallback places go into the log and the box alike, one per line, so the user can see
        // where to put the file.
        for (const auto& candidate : search.fallbacks) lines.push_back("  - " + candidate.string());
        QStringList text;
        for (const auto& line : lines) {
            hmi_log()->error(line);
            text << QString::fromStdString(line);
        }
        show_fatal_end(QStringLiteral("Startup Error"), text.join('\n'));
        return std::nullopt;
    }
    hmi_log()->info("using configuration file: " + search.found->string());
    return *search.found;
}

// What steps 9 to 14 build. The reply handlers come first: they outlive the
// client that calls them.
struct StartupSession {
    std::unique_ptr<UserCallback> callbacks;
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<TransportAdapter> adapter;
    std::shared_ptr<DeviceController> dev;
    // Declared last and so destroyed first, while the session still holds the client, the adapter
    // and the settings.
    std::unique_ptr<WindowApp> window;
};

// 9. Settings.
void load_settings(StartupSession& session, const fs::path& settings_path, QSplashScreen* splash) {
    splash_message(splash, QStringLiteral("Initializing configuration..."));
    session.config = std::make_shared<UserConfig>(hmi_log(), settings_path.string());
    session.config->load_from_file();
}

// 10. The hub client.
void connect_to_hub(StartupSession& session, HmiProcessState& state, QSplashScreen* splash) {
    splash_message(splash, QStringLiteral("Connecting to device..."));
    session.client = std::make_shared<SocketClient>(session.config, hmi_log());
    session.adapter = std::make_shared<TransportAdapter>(session.client);
    // Recorded before the connection is opened, so the process state already names the adapter
    // while start_tcp runs. It is a borrowed pointer; the guard in run_main clears it.
    state.adapter = session.adapter.get();
    session.dev = std::make_shared<DeviceController>(session.adapter);
    session.adapter->start_tcp();
}

// 11. The reply and datagram handlers.
void register_handlers(StartupSession& session, QSplashScreen* splash) {
    splash_message(splash, QStringLiteral("Registering callbacks..."));
    // Registered before read_hub_lists makes its calls through the device controller. The object
    // stays in the session because the adapter is only given handlers that belong to it.
    session.callbacks = std::make_unique<UserCallback>(session.config);
    session.callbacks->register_handlers(*session.adapter);
    session.adapter->config_update(session.config);
}

// 12. The hub's lists.
void read_hub_lists(StartupSession& session, QSplashScreen* splash) {
    splash_message(splash, QStringLiteral("Initializing device..."));
    session.dev->reset_devices();
    session.dev->reset_binds();
    session.dev->reset_ports();
    session.adapter->config_update(session.config);
    check_signal_end();
}

// 13. The window switch: false (and the splash closed) when the settings
// switch the user interface off.
bool window_switched_on(const StartupSession& session, QSplashScreen* splash) {
    if (session.config->get_bool("user", kWindowSwitchKey)) return true;
    // Closed by hand because no main window will take the splash's place; run_main then returns 0.
    splash->close();
    hmi_log()->info(std::string("user interface disabled (") + kWindowSwitchKey + " is false); exiting");
    return false;
}

// 14. The main window, shown in the splash's place.
void open_main_window(StartupSession& session, HmiProcessState& state, QSplashScreen* splash) {
    QApplication::setStyle(QStringLiteral("Fusion"));
    splash_message(splash, QStringLiteral("Loading user interface..."));
    session.window = std::make_unique<WindowApp>(session.client, session.config);
    // Recorded before the window is shown, so that a connection lost from here on can give it the
    // disconnected look.
    state.window = session.window.get();
    session.window->show();
    // Waits until the window is on the screen before closing the splash, and events can be handled
    // meanwhile; the check at the end catches a signal that came in then.
    splash->finish(session.window.get());
    QCoreApplication::setApplicationName(QStringLiteral("KeloHand SDK"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    QCoreApplication::setOrganizationName(QStringLiteral("KeloHand"));
    check_signal_end();
}

}  // namespace

// Returns 0 after a normal end, a signal, a second instance or a switched-off window, and 1 when
// the settings are missing or a step from 9 to 14 fails. Other errors pass through to the caller.
// Locals end in reverse order, so every widget owned here is gone before the application object.
int run_main(int argc, char** argv) {
    HmiProcessState& state = hmi_process_state();
    const StartupFolders folders = find_folders();

    // 2. The application object, and the signals' way onto this thread.
    SafeQApplication app(argc, argv);
    // Comes before the first step that can open a box, since a box on a platform without a display
    // would wait for ever.
    install_headless_dialogs_if_needed();
    use_a_font_that_draws_the_symbols();
    const std::unique_ptr<QSocketNotifier> signal_notifier = watch_signals(app);

    try {
        if (another_instance_runs(state)) return 0;
        // The box of the step before runs its own event loop, so a signal may have been handled
        // there.
        check_signal_end();
        install_event_filter(app);
        check_display_scaling();
        check_signal_end();

        // 6. Splash.
        std::unique_ptr<QSplashScreen> splash(make_splash());
        // Declared after the splash, so its destructor runs first and the shared pointer is
        // cleared before the splash is deleted, on every way out of the block.
        struct ForgetSplash {
            HmiProcessState& s;
            ~ForgetSplash() { s.splash = nullptr; }
        } forget_splash{state};
        state.splash = splash.get();
        check_signal_end();

        // Set before the client exists, so that even a loss during the first connection is
        // reported.
        install_lost_connection_notice();
        start_hub(splash.get());
        const std::optional<fs::path> settings_path = find_settings(folders, splash.get());
        if (!settings_path) return 1;

        StartupSession session;
        // Works like ForgetSplash: declared after the session, it clears the borrowed pointers
        // before the window and the adapter they point to are released.
        struct Forget {
            HmiProcessState& s;
            ~Forget() {
                s.window = nullptr;
                s.adapter = nullptr;
            }
        } forget{state};
        try {
            load_settings(session, *settings_path, splash.get());
            connect_to_hub(session, state, splash.get());
            register_handlers(session, splash.get());
            read_hub_lists(session, splash.get());
            if (!window_switched_on(session, splash.get())) return 0;
            open_main_window(session, state, splash.get());
        } catch (const SignalEnd&) {
            // Passed on to the outer handler, so a signal during these steps ends with status 0
            // and no error box.
            throw;
        } catch (const std::exception& e) {
            const std::string trace = current_exception_text();
            if (splash) splash->close();
            hmi_log()->error(std::string("error running program: ") + e.what());
            hmi_log()->error(trace);
            show_fatal_end(QStringLiteral("Startup Error"),
                           QStringLiteral("error running program: ") + QString::fromStdString(e.what()));
            return 1;
        }
        app.exec();
        // The signal's end has already run, so the shutdown steps are not run a second time.
        if (state.signal_end) return 0;

        // 15. Shutdown.
        shutdown_steps(*session.dev, *session.client, *session.window, *session.adapter);
        return 0;
    } catch (const SignalEnd&) {
        return 0;
    }
}
