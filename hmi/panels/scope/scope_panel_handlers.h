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
    void save_data();

private:
    ScopePanel* panel_;
    ScopePanelManagers* manager_;
    std::shared_ptr<SocketClient> client_;
    std::shared_ptr<Hand> hand_;
};
