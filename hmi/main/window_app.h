// The HMI's main window. Building it builds everything below the hub
// client: the object-dictionary cache from the device description file, the
// controller, the hand model, the data-update thread and every panel and
// secondary window. The top panel sits above a vertical splitter holding the
// finger panel, the (hidden) axis panel and the log panel; the HMI's log
// reaches the log panel from here on.
//
//   auto window = std::make_unique<WindowApp>(client, config);  // throws when the
//   window->show();                                             // description file fails
//
// GUI thread. The data-update thread runs from construction until `main`
// (or the destructor) stops it.
#pragma once

#include <memory>
#include <vector>

#include <QMainWindow>
#include <QRect>
#include <QString>

class CalibPanelUI;
class DataUpdateThread;
class EnhancedBaseController;
class Finger;
class FingerPanel;
class Hand;
class LogPanel;
class LogPanelAdapter;
class LogPanelHandlers;
class LogPanelManagers;
class ObjectDictionary;
class ObjectDictionaryAdapter;
class QScrollArea;
class QSplitter;
class ScopePanel;
class SelfCalibPanelUI;
class SocketClient;
class TopPanel;
class AxisPanel;
class UserConfig;
class VersionChecker;

class WindowApp : public QMainWindow {
    Q_OBJECT
public:
    // Pause of the data-update thread between two passes (1 ms).
    static constexpr double kDataUpdateInterval = 0.001;

    WindowApp(std::shared_ptr<SocketClient> client, std::shared_ptr<UserConfig> config, QWidget* parent = nullptr);
    ~WindowApp() override;

    // "v1.5.1".
    static QString get_gui_firmware_string();

    // The window's size and place on a screen: 85 % of the available width
    // and 94 % of its height, never below 800 x 600 scaled by dpi / 96 and
    // the pixel ratio but never beyond the available area, centred in it.
    static QRect initial_geometry(double logical_dpi, double device_pixel_ratio, const QRect& available);

    void toggle_fullscreen();
    void set_data_thread_scope_window(ScopePanel* scope_window);
    void setup_log_panel_integration();
    // The fixed light palette on this window (the application style is set by main).
    void set_style_override();

    std::shared_ptr<SocketClient> client;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<EnhancedBaseController> controller;
    std::shared_ptr<Hand> hand;
    std::vector<Finger*> fingers;  // the hand's five fingers
    std::unique_ptr<DataUpdateThread> data_thread;
    bool is_fullscreen = false;
    ScopePanel* scope_window = nullptr;
    SelfCalibPanelUI* self_calib_panel_ui = nullptr;
    FingerPanel* fingers_panel = nullptr;
    QScrollArea* fingers_scroll_area = nullptr;  // holds fingers_panel in the splitter
    CalibPanelUI* calib_panel = nullptr;
    AxisPanel* axis_panel = nullptr;
    LogPanel* log_panel = nullptr;
    LogPanelManagers* log_manager = nullptr;
    LogPanelHandlers* log_handler = nullptr;
    std::shared_ptr<LogPanelAdapter> enhanced_logger;
    TopPanel* top_panel = nullptr;
    QSplitter* main_splitter = nullptr;
    VersionChecker* version_checker = nullptr;

    // The top panel's height: 60 to 80 pixels, and more where the window is
    // so narrow that its row takes a third line (English texts in a window
    // below about 920 pixels, either language at the 800 pixel base width),
    // so that no button of the last line is cut off; the window then grows
    // by as much where it is lower than its panels' minimum heights.
    static constexpr int kTopPanelMinHeight = 60;
    static constexpr int kTopPanelMaxHeight = 80;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Follows the top panel's resizes and re-layouts (a language switch or a
    // view change re-sizes its buttons) with fit_top_panel_height.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_size_and_place();
    void build_panels();
    // The top panel's height limits: kTopPanelMinHeight to kTopPanelMaxHeight,
    // or exactly the height of its row's lines at its width when that is
    // more; a window too low for the panels then grows by the difference.
    void fit_top_panel_height();
};
