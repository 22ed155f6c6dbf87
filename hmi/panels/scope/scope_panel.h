// The scope window: up to four object-dictionary entries plotted live as
// four coloured lines over a sliding ten-second time axis, read off with the
// mouse after a capture and saved as CSV or XLSX.
//
// The widget class of the window's three: it builds the widgets and the
// plot, declares the signals and builds ScopePanelManagers (sample store,
// timers, plot refresh) and ScopePanelHandlers (the slots). GUI thread; the
// data-update thread reaches only the sample store (scope_sink()).
#pragma once

#include <QChartView>
#include <QGraphicsItem>
#include <QLineSeries>
#include <QValueAxis>

#include <array>
#include <memory>

#include "foundation/global_config.h"
#include "panels/common/interfaces/openable_window.h"
#include "panels/common/widgets/panel_window.h"

class QLabel;
class QLineEdit;
class QPushButton;
class SocketClient;
class Hand;
class EnhancedBaseController;
class ScopeSink;
class ScopePanelManagers;
class ScopePanelHandlers;

// The plot's view: reports wheel turns and pointer moves in data
// coordinates (seconds, value).
class ScopeChartView : public QChartView {
    Q_OBJECT
public:
    explicit ScopeChartView(QChart* chart, QWidget* parent = nullptr);

    // The data position under a point of the view, and whether the point
    // lies inside the plot area.
    QPointF value_at(const QPointF& view_pos, bool* inside) const;

signals:
    // A wheel turn with the pointer inside the plot area.
    void wheel_turned(QPointF value, int angle_delta);
    void pointer_moved(QPointF value, bool inside_plot);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
};

// The hover readout's box: text on a rounded yellow frame at 80 % opacity,
// its top-left corner 2 % of the plot area in from the area's top-left.
class ScopeHoverBox : public QGraphicsItem {
public:
    explicit ScopeHoverBox(QGraphicsItem* parent = nullptr);
    void set_text(const QString& text);
    QString text() const { return text_; }
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    QString text_;
    QFont font_;
    QRectF rect_;
};

// The top panel's scope button opens it (OpenableWindow).
class ScopePanel : public PanelWindow, public OpenableWindow {
    Q_OBJECT
public:
    static constexpr int kChannels = GlobalConfig::Scope_Channel_Count;

    ScopePanel(std::shared_ptr<Hand> hand, std::shared_ptr<SocketClient> client,
               std::shared_ptr<EnhancedBaseController> controller, QWidget* parent = nullptr);
    ~ScopePanel() override;

    void open_window() override { show(); }
    void close_window() override { close(); }

    // What the data-update thread feeds (DataUpdateThread::set_scope_panel):
    // the sample store, which stays valid while the thread holds it.
    std::shared_ptr<ScopeSink> scope_sink() const;

    // The channel colours: blue, red, green, magenta.
    static QColor channel_color(int channel);

    // Sets an axis's view to [lo, hi] with ticks at a round step.
    void set_view(QValueAxis* axis, double lo, double hi);

    // Creates the hover box in the plot (once) and places it.
    ScopeHoverBox* ensure_hover_box();
    ScopeHoverBox* hover_box() const { return hover_box_; }
    // Puts the hover box at its place in the current plot area.
    void place_hover_box();

    std::shared_ptr<Hand> hand;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<EnhancedBaseController> controller;

    std::array<QLabel*, kChannels> channel_labels{};
    std::array<QLineEdit*, kChannels> main_index_inputs{};
    std::array<QLineEdit*, kChannels> sub_index_inputs{};
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QChart* chart = nullptr;
    ScopeChartView* chart_view = nullptr;
    QValueAxis* axis_x = nullptr;
    QValueAxis* axis_y = nullptr;
    std::array<QLineSeries*, kChannels> lines{};

    ScopePanelManagers* manager = nullptr;
    ScopePanelHandlers* handler = nullptr;

signals:
    void index_changed(int channel);
    void start_scope_triggered();
    void stop_scope_triggered();
    void clear_scope_triggered();
    void save_data_triggered();

protected:
    // ScopePanelManagers::window_shown and window_closed.
    void on_shown() override;
    void on_closed() override;

private:
    void build_widgets();
    void build_plot();
    void connect_signals();
    void place_legend();

    ScopeHoverBox* hover_box_ = nullptr;
};
