// The serial-number window: a small non-modal dialog that reads the hand's
// serial number and writes a new one into the main board. Widgets and
// signals only; the sequences live in SNPanelHandlers. Every text is a
// fixed English text. The top panel opens it as an SNWindow. GUI thread.
#pragma once

#include <QDialog>
#include <QString>

#include "panels/common/interfaces/sn_window.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

class SNPanelUI : public QDialog, public SNWindow {
    Q_OBJECT
public:
    explicit SNPanelUI(QWidget* parent = nullptr);

    void open_window() override { show(); }
    void close_window() override { close(); }
    bool is_open() const override { return isVisible(); }
    void bring_to_front() override;

    // Appends the message as a new paragraph and scrolls to the end.
    void add_log(const QString& message);
    void clear_log();
    void set_sn_display(const QString& text);
    void set_write_enabled(bool enabled);
    void set_read_enabled(bool enabled);
    // The input's text without leading and trailing white space.
    QString get_sn_input() const;

    QLabel* sn_label = nullptr;
    QPushButton* read_btn = nullptr;
    QLineEdit* sn_input = nullptr;
    QPushButton* write_btn = nullptr;
    QLabel* warning_label = nullptr;
    QTextEdit* log_text = nullptr;
    QPushButton* close_btn = nullptr;

signals:
    void sn_write_triggered();
    void sn_read_triggered();
    void close_requested();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};
