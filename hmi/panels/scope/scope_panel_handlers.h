// The scope window's slots: the channel index inputs, Start, Stop, Clear
// and Save. GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class SocketClient;
class Hand;
class ScopePanel;
class ScopePanelManagers;
class ScopeSaveWorker;

class ScopePanelHandlers : public QObject {
    Q_OBJECT
public:
    // The parsed inputs of one channel row, or the reason they were refused.
    struct IndexInput {
        std::optional<int> main;
        std::optional<int> sub;
        std::string error;  // empty when both parsed
    };
    // Parses a main index (hexadecimal, "0x" optional) and a subindex
    // (decimal, so "10" is ten; hexadecimal only after "0x"), as the inputs'
    // hints say, each with an optional sign; refuses anything else, negative
    // values, a main index above 0xFFFF and a subindex above 255.
    static IndexInput parse_index_input(const QString& main_text, const QString& sub_text);

    ScopePanelHandlers(ScopePanel* panel, ScopePanelManagers* manager, std::shared_ptr<SocketClient> client,
                       std::shared_ptr<Hand> hand);

    void on_index_changed(int channel);
    void start_scope();
    void stop_scope();
    void clear_scope();
    // Asks for the file and writes the table on the save worker's thread;
    // the outcome's box and log line follow when the write has ended. When
    // the store's bound has dropped older rows of the capture, both say
    // which span of it the file holds and how many samples went before it.
    // Refused while an earlier save is still being written.
    void save_data();

    // What a save tells beyond the path when the file holds only the newest
    // part of the capture: the span it holds (`first_time` to `last_time`,
    // seconds of the capture), the samples dropped before it and the
    // store's bound; empty when nothing was dropped.
    static QString dropped_rows_text(double first_time, double last_time, std::uint64_t dropped, std::size_t max_rows);
    // A save is being written: the Save button is off and the window shows
    // a busy cursor until it ends.
    bool saving() const;

private:
    // The save worker's report of the write to saving_path_.
    void on_saved(const QString& error);

    ScopePanel* panel_;
    ScopePanelManagers* manager_;
    std::shared_ptr<SocketClient> client_;
    std::shared_ptr<Hand> hand_;
    ScopeSaveWorker* save_worker_;  // child of this handler
    QString saving_path_;           // the file of the save being written
    QString saving_note_;           // what the save of saving_path_ tells beyond the path
};
