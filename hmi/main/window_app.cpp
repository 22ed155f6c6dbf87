#include "main/window_app.h"

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>

#include "control/data_update_thread.h"
#include "control/enhanced_base_controller.h"
#include "control/joint_formatter.h"
#include "control/transport_formatter.h"
#include "driver/hand.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "foundation/global_config.h"
#include "foundation/log_cleanup.h"
#include "foundation/log_panel_bridge.h"
#include "foundation/logger_selection.h"
#include "foundation/update_check.h"
#include "main/panel_window_factory.h"
#include "panels/axis/axis_panel.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/interfaces/secondary_window.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/window_style.h"
#include "panels/finger/finger_panel.h"
#include "panels/log/log_panel.h"
#include "panels/log/log_panel_handlers.h"
#include "panels/log/log_panel_managers.h"
#include "panels/scope/scope_panel.h"
#include "panels/self_calib/self_calib_panel_ui.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"

WindowApp::WindowApp(std::shared_ptr<SocketClient> socket_client, std::shared_ptr<UserConfig> user_config,
                     QWidget* parent)
    : QMainWindow(parent), client(std::move(socket_client)), config(std::move(user_config)) {
    // 1. The cache from the device description file, the controller, the hand.
    od = std::make_shared<ObjectDictionary>();
    od_adapter = ObjectDictionaryAdapter::get(od);
    od_adapter->od_formatter().parse();
    od_adapter->xml_to_od();
    client->set_od(od);
    controller = std::make_shared<EnhancedBaseController>(od, client, config);
    hand = std::make_shared<Hand>(od, client, client->device_name());
    for (const auto& finger : hand->fingers()) fingers.push_back(finger.get());

    // 2.-4. Size and place, title, palette.
    set_size_and_place();
    setWindowTitle(QStringLiteral("Kelo Hand HMI ") + get_gui_firmware_string());
    set_style_override();

    // 5. The central widget.
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    layout->setSpacing(10);
    layout->setContentsMargins(10, 10, 10, 10);

    // 6. The data-update thread.
    data_thread =
        std::make_unique<DataUpdateThread>(client, hand.get(), std::chrono::duration<double>(kDataUpdateInterval));
    data_thread->start();

    // 7.-8. The panels, and the scope window fed by the data-update thread.
    build_panels();
    set_data_thread_scope_window(scope_window);

    // 9. Layout: the top panel above the splitter of the finger panel (in its
    // scroll area), the axis panel and the log panel.
    layout->addWidget(top_panel);
    main_splitter = new QSplitter(Qt::Vertical, central);
    main_splitter->setChildrenCollapsible(false);
    main_splitter->setHandleWidth(8);
    main_splitter->addWidget(fingers_scroll_area);
    main_splitter->addWidget(axis_panel);
    main_splitter->addWidget(log_panel);
    main_splitter->setStretchFactor(0, 5);
    main_splitter->setStretchFactor(1, 1);
    main_splitter->setStretchFactor(2, 1);
    layout->addWidget(main_splitter);

    // 10. The update check, in the background.
    version_checker = new VersionChecker(get_gui_firmware_string(), this);
    version_checker->check_for_updates();
}

WindowApp::~WindowApp() {
    // The codec's log flush threads write into the log panel from their own
    // threads: they are stopped and let go of it before it goes with the
    // window (what they held is shown first).
    detach_transport_log_panel(log_manager);
    // The thread reads the hand model and the client: it ends before them.
    if (data_thread) {
        data_thread->stop();
        data_thread->wait();
    }
    if (version_checker) version_checker->stop_check();
}

QString WindowApp::get_gui_firmware_string() { return QStringLiteral("v1.5.1"); }

QRect WindowApp::initial_geometry(double logical_dpi, double device_pixel_ratio, const QRect& available) {
    const double scale = logical_dpi / 96.0 * device_pixel_ratio;
    const int base_width = static_cast<int>(800 * scale);
    const int base_height = static_cast<int>(600 * scale);
    // Never larger than the available area: a base size beyond it (a small
    // screen at a high scale) would leave the title bar or the last rows
    // off the screen, and the minimum size would keep them there; the
    // finger panel scrolls instead.
    const int width = std::min(std::max(static_cast<int>(available.width() * 0.85), base_width), available.width());
    const int height = std::min(std::max(static_cast<int>(available.height() * 0.94), base_height), available.height());
    const int x = available.x() + (available.width() - width) / 2;
    const int y = available.y() + (available.height() - height) / 2;
    return {x, y, width, height};
}

void WindowApp::set_size_and_place() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 96.0;
    const double ratio = screen ? screen->devicePixelRatio() : 1.0;
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const QRect geometry = initial_geometry(dpi, ratio, available);
    resize(geometry.size());
    setMinimumSize(geometry.size());
    move(geometry.topLeft());
    is_fullscreen = false;
    setFocusPolicy(Qt::StrongFocus);
}

void WindowApp::set_style_override() { apply_light_palette(this); }

void WindowApp::build_panels() {
    scope_window = new ScopePanel(hand, client, controller, this);
    self_calib_panel_ui = new SelfCalibPanelUI(client, hand, this);
    fingers_panel = new FingerPanel(client, od, hand, config);
    calib_panel = new CalibPanelUI(self_calib_panel_ui, client, hand, od, od_adapter, fingers_panel, this);
    fingers_panel->manager()->set_hand(hand);
    axis_panel = new AxisPanel(od, hand, client, fingers_panel, scope_window, od_adapter);
    axis_panel->hide();

    log_panel = new LogPanel();
    log_manager = new LogPanelManagers(log_panel);
    log_handler = new LogPanelHandlers(log_panel, log_manager);
    global_config().set_ui_log_manager(log_manager);
    setup_log_panel_integration();

    top_panel = new TopPanel(client, od, hand, scope_window, fingers_panel, calib_panel, axis_panel, log_panel, config,
                             data_thread.get(), std::make_unique<PanelWindowFactory>());
    set_global_axis_manager(axis_panel->manager);
    // The top panel's handlers say whether the HMI is connected: every
    // window asks them before a command that needs the hand.
    fingers_panel->hand_connection = top_panel->handler;
    axis_panel->hand_connection = top_panel->handler;
    calib_panel->hand_connection = top_panel->handler;
    self_calib_panel_ui->hand_connection = top_panel->handler;

    // The twenty joint frames need more room than most screens leave them
    // (about 1100 px high, and wider than a 1920 px screen in English): the
    // finger panel scrolls instead of squeezing its texts over each other.
    fingers_scroll_area = new QScrollArea();
    fingers_scroll_area->setWidgetResizable(true);
    fingers_scroll_area->setFrameShape(QFrame::NoFrame);
    fingers_scroll_area->setWidget(fingers_panel);

    top_panel->setMinimumHeight(kTopPanelMinHeight);
    top_panel->setMaximumHeight(kTopPanelMaxHeight);
    top_panel->installEventFilter(this);
    fingers_panel->setMinimumHeight(400);
    fingers_scroll_area->setMinimumHeight(400);
    axis_panel->setMinimumHeight(150);
    log_panel->setMinimumHeight(250);
    for (QWidget* w : {static_cast<QWidget*>(fingers_panel), static_cast<QWidget*>(fingers_scroll_area),
                       static_cast<QWidget*>(axis_panel), static_cast<QWidget*>(log_panel)}) {
        w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
}

bool WindowApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == top_panel && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        guarded([this] { fit_top_panel_height(); })();
    return QMainWindow::eventFilter(watched, event);
}

void WindowApp::fit_top_panel_height() {
    QLayout* row = top_panel->layout();
    if (!row || !row->hasHeightForWidth()) return;
    const int lines = row->heightForWidth(top_panel->width());
    // More lines than the 80 pixels hold take exactly their height.
    const int minimum = lines > kTopPanelMaxHeight ? lines : kTopPanelMinHeight;
    const int maximum = std::max(kTopPanelMaxHeight, lines);
    if (top_panel->minimumHeight() != minimum) top_panel->setMinimumHeight(minimum);
    if (top_panel->maximumHeight() != maximum) top_panel->setMaximumHeight(maximum);
    // The window grows by as much, so that the splitter below keeps the
    // minimum heights of its panels instead of laying them over each other.
    QWidget* central = centralWidget();
    if (!central || !central->layout() || isFullScreen() || isMaximized()) return;
    const int needed = central->layout()->minimumSize().height() + height() - central->height();
    if (height() < needed) resize(width(), needed);
}

void WindowApp::set_data_thread_scope_window(ScopePanel* scope) {
    if (data_thread && scope) data_thread->set_scope_panel(scope->scope_sink());
}

void WindowApp::setup_log_panel_integration() {
    const std::shared_ptr<LoggerManager> manager = global_config().logger_manager();
    if (!manager) {
        hmi_log()->error("no logger manager: log lines will not reach the log panel");
        return;
    }
    enhanced_logger = std::make_shared<LogPanelAdapter>(hmi_log(), manager->file_path(), log_manager);
    global_config().update_global_logger(enhanced_logger);
    hmi_log()->info("log file path: " + manager->file_path().string());
    hmi_log()->info("config file path: " + config->file_path());
}

void WindowApp::toggle_fullscreen() {
    if (is_fullscreen) {
        showNormal();
    } else {
        showFullScreen();
    }
    is_fullscreen = !is_fullscreen;
}

void WindowApp::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F11) {
        toggle_fullscreen();
    } else if (event->key() == Qt::Key_Escape && is_fullscreen) {
        toggle_fullscreen();
    } else {
        QMainWindow::keyPressEvent(event);
    }
}

void WindowApp::closeEvent(QCloseEvent* event) {
    run_guarded([this] {
        if (top_panel && top_panel->diagnostic_dialog) top_panel->diagnostic_dialog->close_window();
        if (scope_window) scope_window->close();
        if (top_panel && top_panel->spinal_comm_ctrl_dialog) top_panel->spinal_comm_ctrl_dialog->close_window();
    });
    // A demo or trajectory that plays stops before the window goes.
    run_guarded([this] {
        if (top_panel && top_panel->handler) top_panel->handler->_stop_position_streams();
    });
    run_guarded([this] {
        if (version_checker && version_checker->check_thread()) version_checker->stop_check();
    });
    try {
        stop_log_cleanup_system();
    } catch (const std::exception& e) {
        hmi_log()->warning(std::string("Failed to stop log cleanup system: ") + e.what());
    }
    event->accept();
}
