// The main-board window's data manager: the read tick (twelve SDO read
// requests every 500 ms while auto refresh is on), the display tick (value
// labels and realtime area from the cache) and the two text areas. GUI
// thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <string>

class SocketClient;
class EnhancedBaseController;
class ObjectDictionaryAdapter;
class HandLink;
class SpinalCommCtrlPanel;

class SpinalCommCtrlPanelManagers : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 500;

    SpinalCommCtrlPanelManagers(std::shared_ptr<EnhancedBaseController> controller,
                                std::shared_ptr<SocketClient> client, std::shared_ptr<HandLink> window_app,
                                SpinalCommCtrlPanel* panel);

    // Display tick: labels and realtime area from the cache (auto refresh on only).
    void refresh_spinal_comm_data();
    // Read tick: the twelve read requests (auto refresh on, a dictionary loaded).
    void update_spinal_comm_ctrl_status();
    // The realtime area's lines (ten "{text}: {value}\n" lines).
    std::string get_spinal_comm_info() const;
    // Replaces the realtime area, keeping a reader's place unless at the end.
    void set_spinal_comm_content(const QString& text);
    // Appends a record to the operation area.
    void add_spinal_comm_info(const QString& text);

    // The owner's cache adapter (the dictionary's one adapter) and device name.
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter() const;
    std::string device_name() const;

    std::shared_ptr<EnhancedBaseController> controller;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<HandLink> window_app;
    SpinalCommCtrlPanel* panel;

    bool spinal_comm_ctrl_enable = false;
    QTimer* refresh_timer = nullptr;
    QTimer* spinal_comm_ctrl_timer = nullptr;
};
