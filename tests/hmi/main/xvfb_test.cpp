// The real program on a real X display (Xvfb): kelo-hand-hmi with its own
// kelohub and the simulated hand, its main window photographed from the
// screen into <build>/screenshots/, then ended by a termination signal or by
// closing its window as a window manager does. Run under xvfb-run (see
// CMakeLists.txt); without a display it is skipped.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app_folder.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"

namespace {

using namespace hmi_test;
using namespace std::chrono_literals;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

std::string window_name(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 256), nullptr);
    std::string name;
    if (r) name.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    std::free(r);
    return name;
}

// Whether a top-level window titled `title` is mapped and viewable.
bool viewable_window_titled(const std::string& title) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t net_name = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    bool viewable = false;
    if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !viewable; ++i) {
            if (window_name(c, children[i], net_name, utf8) != title) continue;
            xcb_get_window_attributes_reply_t* a =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
        }
        std::free(tree);
    }
    xcb_disconnect(c);
    return viewable;
}

// Asks the top-level window titled `title` to close, as a window manager's
// close button does (WM_DELETE_WINDOW); false when no such window exists.
bool close_window_titled(const std::string& title) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t net_name = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
    const xcb_atom_t delete_window = atom(c, "WM_DELETE_WINDOW");
    bool sent = false;
    if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !sent; ++i) {
            if (window_name(c, children[i], net_name, utf8) != title) continue;
            xcb_client_message_event_t e{};
            e.response_type = XCB_CLIENT_MESSAGE;
            e.format = 32;
            e.window = children[i];
            e.type = protocols;
            e.data.data32[0] = delete_window;
            e.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(c, 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
            xcb_flush(c);
            sent = true;
        }
        std::free(tree);
    }
    xcb_disconnect(c);
    return sent;
}

struct HmiOnADisplay : ::testing::Test {
    std::unique_ptr<QGuiApplication> app;
    std::unique_ptr<simhand::Sim_Hand> hand;
    std::unique_ptr<AppFolder> f;
    std::unique_ptr<HmiRun> run;
    QImage shot;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        static int argc = 1;
        static char name[] = "hmi_xvfb_test";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        if (!QGuiApplication::instance()) app = std::make_unique<QGuiApplication>(argc, argv);

        simhand::Config hc;
        hc.tpdo_id = 0;
        hand = std::make_unique<simhand::Sim_Hand>(hc);
        hand->install(simhand::load_device_description(kSourceConfig.string() + "/kelo_hand.xml"));
        hand->start();

        f = std::make_unique<AppFolder>();
        f->install_hub();
        // The hub lists the simulated hand's port and takes it as the hand's USB link.
        HubOptions link;
        link.usb_link_ports = {hand->slave_path()};
        write_file(f->bin / "kelohub_cfg.ini",
                   hub_config_text(f->ports, link) + "extra_ports = " + hand->slave_path() + "\n");
        f->values.tcp_echo = true;  // the commands show in the log
        f->write_settings();
        std::string yaml = read_file(f->config / "user_params.yaml");
        const std::string from = "device_port: /tmp/kelo-simhand";
        yaml.replace(yaml.find(from), from.size(), "device_port: " + hand->slave_path());
        // Not a first run: the first run's modal connection guide would block
        // the main window's close (a window manager's close does nothing
        // while a modal dialog is up), and it would cover the screenshot.
        const std::string first_run = "first_qt: true";
        yaml.replace(yaml.find(first_run), first_run.size(), "first_qt: false");
        write_file(f->config / "user_params.yaml", yaml);

        // Without the X shared-memory extension: with it, the program under Xvfb
        // at times stops taking X events after its first paint.
        run = std::make_unique<HmiRun>(*f, /*offscreen=*/false, std::vector<std::string>{"QT_XCB_NO_MITSHM=1"});
        ASSERT_TRUE(run->wait_for_output("config file path: ")) << run->output();
        // The window is up once the middle band of the screen shows much of
        // its light background instead of the dark splash or the empty
        // screen (the middle itself may fall on a button or a text).
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_TRUE(screen);
        const bool shown = eventually(
            [&] {
                shot = screen->grabWindow(0).toImage();
                int background = 0;
                int all = 0;
                for (int y = shot.height() * 2 / 5; y < shot.height() * 3 / 5; y += 8) {
                    for (int x = 0; x < shot.width(); ++x, ++all)
                        if (shot.pixelColor(x, y) == QColor(240, 240, 240)) ++background;
                }
                return all > 0 && background > all / 3;
            },
            30s);
        ASSERT_TRUE(shown) << run->output();
        // The splash (titled with the program's name) stays mapped until the
        // main window is exposed; while it waits, the program defers user
        // input, a window manager's close among it, and such a close may then
        // wait for the next X event. A person cannot close a window that fast;
        // the test waits for the splash to go.
        ASSERT_TRUE(eventually([] { return !viewable_window_titled("kelo-hand-hmi"); }, 30s)) << run->output();
        ASSERT_TRUE(viewable_window_titled("Kelo Hand HMI v1.5.1")) << run->output();
    }

    void TearDown() override {
        run.reset();
        if (hand) hand->stop();
    }

    void save(const char* name) {
        const fs::path folder = fs::path(KELO_BINARY_DIR) / "screenshots";
        fs::create_directories(folder);
        shot.save(QString::fromStdString((folder / name).string()));
    }
};

TEST_F(HmiOnADisplay, TheMainWindowOpensAndASignalEndsItAndItsHub) {
    save("main-window-xvfb.png");
    EXPECT_EQ(run->count("Font scale factor: 1.0\n"), 1u) << run->output();
    EXPECT_FALSE(processes_in(f->bin).empty());

    run->signal(SIGTERM);
    const auto status = run->wait();
    ASSERT_TRUE(status) << run->output();
    EXPECT_EQ(*status, 0) << run->output();
    EXPECT_EQ(run->count("Sending message: dev kelohand -d"), 0u);  // a signal skips the shutdown steps
    EXPECT_TRUE(eventually([&] { return processes_in(f->bin).empty(); }, 10s));
}

TEST_F(HmiOnADisplay, ClosingTheWindowTakesTheDeviceOffTheHubBeforeTheHubEnds) {
    // A close that reaches the program while it still starts up may be
    // lost; like a user clicking again, the close is sent again until the
    // window takes it.
    ASSERT_TRUE(close_window_titled("Kelo Hand HMI v1.5.1")) << run->output();
    bool taken = run->wait_for_output("Log cleanup system stopped", 3s);
    for (int i = 0; i < 20 && !taken; ++i) {
        close_window_titled("Kelo Hand HMI v1.5.1");  // false once the window has gone
        taken = run->wait_for_output("Log cleanup system stopped", 3s);
    }
    ASSERT_TRUE(taken) << run->output();
    const auto status = run->wait();
    ASSERT_TRUE(status) << run->output();
    EXPECT_EQ(*status, 0) << run->output();
    EXPECT_TRUE(run->in_order({"Log cleanup system stopped", "Sending message: dev kelohand -d",
                               "All ports and threads released", "Stopping kelohub...", "kelohub stopped successfully",
                               "Cleaning up resources..."}))
        << run->output();
    EXPECT_EQ(run->count("Cleaning up resources..."), 1u) << run->output();
    EXPECT_TRUE(eventually([&] { return processes_in(f->bin).empty(); }, 10s));
}

}  // namespace
