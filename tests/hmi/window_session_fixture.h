// The main window over the shared hub session: a real kelohub, the simulated
// hand and the HMI's client as start-up and the top panel's connect leave
// them (HubSessionFixture), then `WindowApp` built over that client and those
// settings the way `main` builds it. For the windows' end-to-end tests:
//
//   struct TopPanelE2E : hmi_test::WindowSessionFixture {};
//   TEST_F(TopPanelE2E, Connects) {
//       TopPanel* top = window->top_panel;
//       ...
//       panel_test::save_screenshot(window.get(), "top-connected");
//   }
//
// Every modal box is answered by `dialogs` (panel_test::ScriptedDialogs).
// Link the test with kelohmi_main, kelo_hmi_test_support and kelo_simhand
// (kelo_add_panel_test). GUI thread.
#pragma once

#include <filesystem>
#include <memory>

#include "foundation/global_config.h"
#include "foundation/log_panel_bridge.h"
#include "hub_session_fixture.h"
#include "main/window_app.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/panel_test_support.h"
#include "panels/top/source_tree_layout.h"

namespace hmi_test {

// Builds the main window with the source tree as working directory, where
// its device description file lies (config/kelo_hand.xml), since a test
// program's own folder holds none; its top panel takes the motion files from
// the source tree too.
inline std::unique_ptr<WindowApp> build_window_app(std::shared_ptr<SocketClient> client,
                                                   std::shared_ptr<UserConfig> config) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(KELO_SOURCE_DIR);
    struct Back {
        std::filesystem::path to;
        ~Back() { std::filesystem::current_path(to); }
    } back{cwd};
    auto app = std::make_unique<WindowApp>(std::move(client), std::move(config));
    app->top_panel->handler->resource_layout = [] { return panel_test::source_tree_layout(); };
    return app;
}

// Puts the process logger back as it was before a main window installed its
// log-panel adapter over it.
inline void restore_process_logger(const LoggerPtr& before) {
    if (auto* adapter = dynamic_cast<LogPanelAdapter*>(global_config().logger().get())) {
        adapter->remove_log_panel_handler();
    }
    global_config().update_global_logger(before);
    global_config().set_ui_log_manager(nullptr);
}

struct WindowSessionFixture : HubSessionFixture {
    panel_test::ScriptedDialogs dialogs;
    std::unique_ptr<WindowApp> window;
    LoggerPtr logger_before;

    void SetUp() override {
        HubSessionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        logger_before = global_config().logger();
        window = build_window_app(client, config);
    }

    void TearDown() override {
        if (window) {
            window->close();
            window.reset();
        }
        if (logger_before) restore_process_logger(logger_before);
        HubSessionFixture::TearDown();
    }
};

}  // namespace hmi_test
