// The HMI process from its first instruction to its exit: the display
// environment, the hooks (exit hook, signals, uncaught errors), one instance
// per machine, the display-scale warning, the splash, the hub child, the
// settings file, the hub client, the list resets, the main window, the event
// loop and the ordered shutdown.
//
// startup.cpp: the start-up steps of run_main, the event loop and the ordered
// shutdown after it; startup_exit.cpp: the other ways out (the exit hook, the
// end on a termination signal, the end on an uncaught error).
//
// Everything here runs on the process's main thread, which is the GUI thread;
// signals are only noted by their handler (a byte in a pipe) and handled on
// this thread between events.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QString>

#include <memory>

class QFont;
class QScreen;
class QSplashScreen;
class SingleInstanceChecker;
class TransportAdapter;
class WindowApp;

// Sets the variables the desktop integration reads before Qt starts
// (Linux): Fusion style, no GTK theme or accessibility bridge, in-memory
// settings, and the platform plug-in by session, unless QT_QPA_PLATFORM is
// already set (headless runs and tests set it). Nothing elsewhere.
void set_display_environment();

// Registers the exit hook, the signal handling (SIGINT, SIGTERM, SIGHUP) and
// the handler for errors that nothing catches. Call once, first thing.
void install_process_hooks();

// The start-up sequence, the event loop and the shutdown steps; the
// process's exit status.
int run_main(int argc, char** argv);

// The exit hook: closes the log panel's handler and the logger, releases the
// single-instance segment and ends the hub. Safe to run more than once.
void cleanup_resources();

// The work of a termination signal, on the main thread: stops the workers in
// order (data-update thread, hub client, playbacks, update check, log
// clean-up), runs the exit hook and ends the process with status 0 (the event
// loop, or the start-up at its next step, returns).
void signal_handler(int signal_number);

// The launcher's last resort: a critical box "Startup Error" for an error
// that escaped run_main (an application object is made when none exists).
void show_startup_error(int& argc, char** argv, const std::string& error);

// The stops of a signal's end that come before the exit hook, in order;
// `window` and `adapter` may be null. Used by signal_handler.
void stop_workers(WindowApp* window, TransportAdapter* adapter);

// Display scale of a screen: (logical dpi / 96) x device pixel ratio, held
// within 0.8 to 2.0.
double font_scale_factor(double logical_dpi, double device_pixel_ratio);
// The primary screen's factor.
double get_font_scale_factor();
// Text of the display-scale warning for `factor`.
QString display_scaling_text(double factor);

// Whether the font `font` resolves to draws `symbol` (a glyph with ink, not
// only one it claims to have).
bool font_draws(const QFont& font, QChar symbol);
// `font`, or where the family it resolves to leaves one of `symbols` blank
// (the Chinese desktop's default, WenQuanYi Micro Hei, has an empty "℃"),
// `font` with a family that draws them all put before its own: the symbols
// and Latin text come from that family, Chinese text still from its own.
QFont font_drawing(const QFont& font, const QString& symbols);
// The application font then draws every symbol the windows show ("℃", "°").
void use_a_font_that_draws_the_symbols();

// A native event filter that passes every native event on unchanged; the
// application object keeps it for its whole life.
class GlobalExceptionHandler : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;
};

// The process-wide state of the start-up code (main thread only).
struct HmiProcessState {
    SingleInstanceChecker* instance = nullptr;  // set by run_main, released by the exit hook
    WindowApp* window = nullptr;                // while the main window exists
    TransportAdapter* adapter = nullptr;        // while the hub client exists
    QSplashScreen* splash = nullptr;            // while the splash screen exists
    bool signal_end = false;                    // a signal's end has run
};

// An end of start-up (no settings file, an error in the start-up steps) or
// of the process (the control connection lost for good) told to the user:
// the splash closes and a critical box "Startup Error" (or, for the lost
// connection, "Connection Lost") shows `text` through the dialog service;
// without a display the box is only logged. Main thread.
void show_fatal_end(const QString& title, const QString& text);
// What the process shows when the control connection is lost for good, just
// before it ends with status 1 (SocketClient::set_lost_connection_notice):
// the main window, where there is one, takes the disconnected look
// (TopPanelHandlers::on_hub_lost), then the "Connection Lost" box. Main
// thread; sends from other threads end without it.
void install_lost_connection_notice();
HmiProcessState& hmi_process_state();
