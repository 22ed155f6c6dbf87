// The guard around every slot and timer callback: an error that escapes the
// callback is logged as an uncaught error and the event loop goes on.
//
//   connect(button, &QPushButton::clicked, this, guarded([this] { on_connect(); }));
//   connect(timer, &QTimer::timeout, this, guarded([this] { update_status(); }));
//
// `SafeQApplication::notify` is the backstop for anything that escapes an
// event handler outside such a guard. GUI thread.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QApplication>

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// Logs "Uncaught exception:" and the error (its type and text) as one error
// line, plus the two advice lines when the text names a Qt text-layout fault.
// Never throws.
void handle_exception(std::exception_ptr error) noexcept;

// A callable that runs `f` with the signal's arguments (or none, when `f`
// takes none) inside the guard.
template <class F>
auto guarded(F f) {
    return [f = std::move(f)](auto&&... args) mutable {
        try {
            if constexpr (std::is_invocable_v<F&, decltype(args)...>) {
                std::invoke(f, std::forward<decltype(args)>(args)...);
            } else {
                std::invoke(f);
            }
        } catch (...) {
            handle_exception(std::current_exception());
        }
    };
}

// Runs `f` at once inside the guard (for code that a Qt event handler calls directly).
template <class F>
void run_guarded(F&& f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (...) {
        handle_exception(std::current_exception());
    }
}

// The HMI's application object: every event is delivered inside the guard.
// It also keeps the native event filter installed on it for its whole life.
// Qt hands the user's locale to the C library when it starts; the application
// object then puts the C notation of numbers back (LC_NUMERIC "C": a point
// before the decimals), in which the settings, the trajectory files and the
// hub's commands are read and written, and keeps the rest of that locale.
class SafeQApplication : public QApplication {
public:
    SafeQApplication(int& argc, char** argv);
    ~SafeQApplication() override;
    bool notify(QObject* receiver, QEvent* event) override;

    // Installs `filter` on this application and keeps it until the end.
    void set_native_event_filter(std::unique_ptr<QAbstractNativeEventFilter> filter);
    QAbstractNativeEventFilter* native_event_filter() const { return native_filter_.get(); }

private:
    std::unique_ptr<QAbstractNativeEventFilter> native_filter_;
};
