// The log panel: the HMI's own log lines in two read-only areas side by
// side, the system log (realtime) on the left and the operation log on the
// right, each line in its own colour. A right click on an area offers copy,
// export of the current log file, clear and clear all.
//
// The widget class only: the main window builds it, then its manager
// (LogPanelManagers, the entry of every line) and its handlers
// (LogPanelHandlers, the export). It offers the top panel its re-labelling
// and its view (LogPanelPeer). GUI thread.
#pragma once

#include <QGroupBox>
#include <QMenu>
#include <QString>
#include <QTextEdit>
#include <QWidget>

#include "panels/common/interfaces/top_panel_peers.h"

class LogPanel : public QWidget, public LogPanelPeer {
    Q_OBJECT
public:
    // Most lines an area keeps: older lines are dropped first, so a flood of
    // log lines cannot make the panel ever slower.
    static constexpr int kMaxLines = 5000;

    explicit LogPanel(QWidget* parent = nullptr);

    // Appends one line (several when `text` holds line breaks) in `color`
    // and scrolls to the end.
    void add_realtime_content(const QString& text, const QString& color);
    void add_operation_content(const QString& text, const QString& color);
    QString get_realtime_content() const;
    QString get_operation_content() const;
    void clear_realtime_content();
    void clear_operation_content();
    void clear_all_content();
    // Copies an area to the clipboard and leaves nothing selected.
    void copy_realtime_content();
    void copy_operation_content();

    // The group titles in the current language (also after a language switch).
    void retranslate_ui();
    void relabel_after_language_switch() override { retranslate_ui(); }
    // The user view shows the panel, the engineering view hides it.
    void show_engineering_view(bool engineering) override;
    // The context menu of one area with the current language's texts; the
    // caller owns it. Shown at the pointer on a right click.
    QMenu* create_context_menu(bool realtime);

    QGroupBox* realtime_group = nullptr;
    QGroupBox* operation_group = nullptr;
    QTextEdit* realtime_text = nullptr;
    QTextEdit* operation_text = nullptr;

signals:
    void export_all_requested();

private:
    static void append_line(QTextEdit* area, const QString& text, const QString& color);
    static void copy_area(QTextEdit* area);
    void show_context_menu(QTextEdit* area, bool realtime, const QPoint& pos);
};
