// The self-calibration window's slots: finger choice, start (refused at once
// while the HMI is not connected; after a Yes/No question: the start
// command, its verification and the refresh; refused when the dictionary
// lacks the main-board entry it writes), clear, copy and close. Each slot
// catches and logs its own errors. GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class SocketClient;
class ObjectDictionaryAdapter;
class EnhancedBaseController;
class Hand;
class UniversalCallbackManager;
class SelfCalibPanelUI;
class SelfCalibPanelManagers;

class SelfCalibPanelHandlers : public QObject {
    Q_OBJECT

public:
    // Takes the members and connects the window's signals to the slots.
    SelfCalibPanelHandlers(SelfCalibPanelUI* ui, SelfCalibPanelManagers* manager, std::shared_ptr<SocketClient> client,
                           std::shared_ptr<Hand> hand);
    ~SelfCalibPanelHandlers() override;

    void on_finger_selected(const QString& finger);
    void on_auto_calib_requested();
    void on_clear_requested();
    void on_copy_requested();
    void on_close_requested();

    SelfCalibPanelUI* ui = nullptr;
    SelfCalibPanelManagers* manager = nullptr;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<Hand> hand;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    std::shared_ptr<EnhancedBaseController> controller;
    std::unique_ptr<UniversalCallbackManager> callback_manager;

private:
    class PanelContract;
    void start_auto_calib();
    std::unique_ptr<PanelContract> contract_;
};
