/*
 * Builds a window that plots channel data as lines, with index inputs and start, stop, clear and
 * save buttons above the chart. Buttons and inputs merely emit signals, while wheel turns over the
 * plot reach the manager already converted to axis values. A change of view goes through one
 * method that keeps an axis's range, tick step and labels in agreement. The legend and the hover
 * box lie inside the plot area and are placed again whenever that area changes.
 */
#include "panels/scope/scope_panel.h"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QCategoryAxis>
#include <QLegend>
#include <QLegendMarker>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <vector>

#include "panels/common/widgets/screen_fit.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/scope/scope_panel_handlers.h"
#include "panels/scope/scope_panel_managers.h"

namespace {

// The window's language texts, one row per widget: the widget's key and
// the language key of its text (all of them shown in both views).
constexpr WidgetText kTextRows[] = {
    {"start_btn", "start"},
    {"stop_btn", "stop"},
    {"clear_btn", "clear"},
    {"save_btn", "save"},
    {"main_index_input", "main_index_hint"},
    {"sub_index_input", "sub_index_hint"},
};

QString row_text(const char* widget) { return widget_text(kTextRows, widget); }

const QString kInputStyle = QStringLiteral(
    "QLineEdit { background-color: white; color: black; border: 1px solid #ccc; border-radius: 3px;"
    " padding: 2px; font-size: 11px; }"
    "QLineEdit:focus { border: 2px solid #007acc; }");

// The placeholders follow the argument order, not their order in the text: %4, the text colour,
// already appears in the first rule.
QString button_style(const char* normal, const char* hover, const char* pressed, const char* text_color) {
    return QStringLiteral(
               "QPushButton { background-color: %1; color: %4; border: 1px solid #ccc; border-radius: 3px;"
               " padding: 5px 10px; font-size: 12px; }"
               "QPushButton:hover { background-color: %2; }"
               "QPushButton:pressed { background-color: %3; }"
               // Save is off while a save is being written.
               "QPushButton:disabled { color: #a0a0a0; }")
        .arg(QLatin1String(normal), QLatin1String(hover), QLatin1String(pressed), QLatin1String(text_color));
}

// The labels of the ticks at the multiples of `step` within [lo, hi], each
// computed as its multiple (never as a sum of steps), with the digits the
// step needs beside the values' size (whole numbers written out);
// replaced only when they change.
void label_ticks(QCategoryAxis* axis, double lo, double hi, double step) {
    // The power of ten of the larger bound. At least one bound is non-zero because set_view lets
    // through only views with a positive span, so the logarithm is finite.
    const int size = static_cast<int>(std::floor(std::log10(std::max(std::fabs(lo), std::fabs(hi)))));
    // Enough digits to tell neighbouring ticks apart. For 100000 to 100001 with step 0.2, size is
    // 5 and the step's exponent is -1, giving max(6, 5 + 1 + 2) = 8 digits. For -1 to 1 the same
    // sum gives 3, which is raised to 6. The upper limit of 17 digits is enough to identify a
    // double.
    const int digits = std::clamp(std::max(size + 1, size - static_cast<int>(std::floor(std::log10(step))) + 2), 6, 17);
    QStringList labels;
    std::vector<double> values;
    // Starts at the first multiple not below `lo`: a view from 0.3 with step 0.2 starts at k = 2,
    // the value 0.4.
    for (double k = std::ceil(lo / step); k * step <= hi; ++k) {
        // Rounding up a small negative number gives negative zero, which also compares equal to 0
        // and is replaced here so that its label carries no minus sign.
        const double value = k == 0 ? 0.0 : k * step;
        labels << QString::number(value, 'g', digits);
        values.push_back(value);
    }
    // The start value is compared too, since a small shift of the view can leave the labels
    // unchanged while the axis begins elsewhere.
    if (axis->categoriesLabels() == labels && axis->startValue() == lo) return;
    // categoriesLabels returns a copy, so removing entries inside the loop does not disturb it.
    for (const QString& label : axis->categoriesLabels()) axis->remove(label);
    axis->setStartValue(lo);
    // The axis accepts a category only if its label is new and its value lies above the previous
    // one. The rising order of the values and the digits chosen above meet both conditions.
    for (std::size_t i = 0; i < values.size(); ++i) axis->append(labels[static_cast<qsizetype>(i)], values[i]);
}

// A round tick step (1, 2 or 5 times a power of ten) giving about five to
// ten ticks over the span.
double nice_step(double span) {
    // The span must be positive and finite, or the logarithm has no usable result; set_view checks
    // that before calling.
    const double raw = span / 6;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    // Lies between 1 and 10, and the thresholds pick the round factor near it. A span of 10 gives
    // raw 1.67 and step 2. A span of 5 gives raw 0.83, so r is 8.3 and the factor 10 lifts the
    // step to 1.
    const double r = raw / power;
    return (r < 1.5 ? 1 : r < 3.5 ? 2 : r < 7.5 ? 5 : 10) * power;
}

}  // namespace

ScopeChartView::ScopeChartView(QChart* chart, QWidget* parent) : QChartView(chart, parent) {
    // Without tracking, move events would arrive only while a mouse button is held down.
    setMouseTracking(true);
    setRenderHint(QPainter::Antialiasing, false);
}

// Maps from view to scene to chart to axis values. A value is returned for points outside the plot
// area too, so callers must look at `inside`; they may pass null if they do not need it. No series
// is named in the mapping, which works because all lines share the same two axes.
QPointF ScopeChartView::value_at(const QPointF& view_pos, bool* inside) const {
    const QPointF scene_pos = mapToScene(view_pos.toPoint());
    const QPointF chart_pos = chart()->mapFromScene(scene_pos);
    if (inside) *inside = chart()->plotArea().contains(chart_pos);
    return chart()->mapToValue(chart_pos);
}

void ScopeChartView::wheelEvent(QWheelEvent* event) {
    bool inside = false;
    const QPointF value = value_at(event->position(), &inside);
    if (inside) emit wheel_turned(value, event->angleDelta().y());
    // Accepted even outside the plot area and not handed to the base class, so turning the wheel
    // over the chart does not scroll a surrounding area.
    event->accept();
}

void ScopeChartView::mouseMoveEvent(QMouseEvent* event) {
    bool inside = false;
    const QPointF value = value_at(event->position(), &inside);
    // Sent for positions outside the plot area as well, with `inside` false, so a receiver can
    // tell that the pointer has left the plot.
    emit pointer_moved(value, inside);
    // The base class still gets the event, so items in the chart keep receiving their own mouse
    // handling.
    QChartView::mouseMoveEvent(event);
}

ScopeHoverBox::ScopeHoverBox(QGraphicsItem* parent) : QGraphicsItem(parent) {
    font_.setPointSize(10);
    // Stacks the box above sibling items in the chart that have a lower z value.
    setZValue(20);
}

void ScopeHoverBox::set_text(const QString& text) {
    // Must run before rect_ changes: the scene still needs the old bounds to repaint and index the
    // item correctly.
    prepareGeometryChange();
    text_ = text;
    const QFontMetricsF metrics(font_);
    // The large rectangle is just room to measure in. No word wrap is requested, so lines break
    // where the text has line breaks.
    const QRectF text_rect = metrics.boundingRect(QRectF(0, 0, 1000, 1000), Qt::AlignLeft | Qt::AlignTop, text_);
    // 0.3 of the font's height as padding on every side.
    const double pad = 0.3 * metrics.height();
    rect_ = QRectF(0, 0, text_rect.width() + 2 * pad, text_rect.height() + 2 * pad);
}

// The border is centred on the rectangle's edge and reaches half a pixel beyond it. One extra unit
// on each side covers that and the smoothed edge, so no traces remain when the box changes.
QRectF ScopeHoverBox::boundingRect() const { return rect_.adjusted(-1, -1, 1, 1); }

void ScopeHoverBox::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing, true);
    QColor fill(Qt::yellow);
    fill.setAlphaF(0.8);
    painter->setBrush(fill);
    painter->setPen(QPen(Qt::black, 1));
    // Must be the same padding as in set_text, or the text would no longer fit the rectangle
    // measured for it.
    const double pad = 0.3 * QFontMetricsF(font_).height();
    painter->drawRoundedRect(rect_, pad, pad);
    painter->setFont(font_);
    painter->setPen(Qt::black);
    painter->drawText(rect_.adjusted(pad, pad, -pad, -pad), Qt::AlignLeft | Qt::AlignTop, text_);
}

// The order matters. The central widget comes first because build_widgets makes it the parent of
// the controls. The manager is created before any control exists, so its constructor must not use
// them, yet it has to be there when connect_signals connects the wheel to it. The handler follows
// once the controls are ready, and the finished content is made scrollable last. The parameters
// are moved from, so the body uses the members instead.
ScopePanel::ScopePanel(std::shared_ptr<Hand> hand_, std::shared_ptr<SocketClient> client_,
                       std::shared_ptr<EnhancedBaseController> controller_, QWidget* parent)
    : PanelWindow(parent, {.title = QStringLiteral("Kelo Hand Scope"), .size = {800, 600}, .flags = Qt::Window}),
      hand(std::move(hand_)),
      client(std::move(client_)),
      controller(std::move(controller_)) {
    setCentralWidget(new QWidget(this));
    manager = new ScopePanelManagers(client, hand, controller, this);
    build_widgets();
    connect_signals();
    handler = new ScopePanelHandlers(this, manager, client, hand);
    scroll_central_widget(this);
}

ScopePanel::~ScopePanel() = default;

// The caller shares ownership, so the store stays valid for a data source that still holds it
// after the window is gone.
std::shared_ptr<ScopeSink> ScopePanel::scope_sink() const { return manager->store; }

// Expects a channel number that is not negative; numbers from kChannels upwards wrap round. If
// kChannels grows, add colours here, because entries without an initialiser are invalid colours.
QColor ScopePanel::channel_color(int channel) {
    static const QColor kColors[kChannels] = {QColor(0, 0, 255), QColor(255, 0, 0), QColor(0, 128, 0),
                                              QColor(255, 0, 255)};
    return kColors[channel % kChannels];
}

void ScopePanel::build_widgets() {
    auto* layout = new QVBoxLayout(centralWidget());
    auto* grid = new QGridLayout();
    for (int c = 0; c < kChannels; ++c) {
        const auto i = static_cast<std::size_t>(c);
        // Channels count from 0 in the code and from 1 in the texts the user sees.
        channel_labels[i] = new QLabel(QStringLiteral("Channel %1:").arg(c + 1), centralWidget());
        channel_labels[i]->setStyleSheet(
            QStringLiteral("QLabel { color: %1; font-weight: bold; }").arg(channel_color(c).name()));
        main_index_inputs[i] = new QLineEdit(centralWidget());
        main_index_inputs[i]->setPlaceholderText(row_text("main_index_input"));
        main_index_inputs[i]->setStyleSheet(kInputStyle);
        sub_index_inputs[i] = new QLineEdit(centralWidget());
        sub_index_inputs[i]->setPlaceholderText(row_text("sub_index_input"));
        sub_index_inputs[i]->setStyleSheet(kInputStyle);
        grid->addWidget(channel_labels[i], c, 0);
        grid->addWidget(main_index_inputs[i], c, 1);
        grid->addWidget(sub_index_inputs[i], c, 2);
    }
    auto* buttons = new QHBoxLayout();
    start_btn = new QPushButton(row_text("start_btn"), centralWidget());
    start_btn->setStyleSheet(button_style("#4CAF50", "#45a049", "#3d8b40", "white"));
    stop_btn = new QPushButton(row_text("stop_btn"), centralWidget());
    stop_btn->setStyleSheet(button_style("#f44336", "#da190b", "#d32f2f", "white"));
    clear_btn = new QPushButton(row_text("clear_btn"), centralWidget());
    clear_btn->setStyleSheet(button_style("#f0f0f0", "#e0e0e0", "#d0d0d0", "black"));
    save_btn = new QPushButton(row_text("save_btn"), centralWidget());
    save_btn->setStyleSheet(button_style("#f0f0f0", "#e0e0e0", "#d0d0d0", "black"));
    for (QPushButton* b : {start_btn, stop_btn, clear_btn, save_btn}) buttons->addWidget(b);
    // The row after the last channel, spanning the label and both input columns.
    grid->addLayout(buttons, kChannels, 0, 1, 3);
    layout->addLayout(grid);

    build_plot();
    // The chart alone has a stretch factor, so it takes the extra height when the window grows.
    layout->addWidget(chart_view, 1);
}

void ScopePanel::build_plot() {
    chart = new QChart();
    chart->setTitle(QStringLiteral("Real-time data waveform"));
    chart->setBackgroundBrush(Qt::white);
    chart->setPlotAreaBackgroundBrush(Qt::white);
    chart->setPlotAreaBackgroundVisible(true);
    chart->setAnimationOptions(QChart::NoAnimation);
    // Category axes whose labels the view sets at round values: the value
    // axis's own ticks add up the step, which shows its rounding error
    // ("-5.55112e-17" for the zero of a 0.2 step).
    axis_x = new QCategoryAxis(chart);
    axis_x->setTitleText(QStringLiteral("timeline(s)"));
    axis_y = new QCategoryAxis(chart);
    axis_y->setTitleText(QStringLiteral("value"));
    QColor grid(Qt::black);
    grid.setAlphaF(0.3);
    for (QValueAxis* axis : {axis_x, axis_y}) {
        axis->setGridLineColor(grid);
        axis->setLabelFormat(QStringLiteral("%.6g"));
        // By default a category's label sits in the middle of its range; here it has to stand at
        // the tick's value. The cast is needed because the loop handles both axes as plain value
        // axes.
        if (auto* ticks = qobject_cast<QCategoryAxis*>(axis))
            ticks->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
        axis->setTickAnchor(0);
        axis->setTickInterval(1);
        // Dynamic ticks lie at multiples of the interval counted from the anchor 0, the same
        // multiples for which label_ticks makes its labels.
        axis->setTickType(QValueAxis::TicksDynamic);
    }
    // The starting view: 0 to 10 gets step 2, and the value axis from -1 to 1 gets step 0.2.
    set_view(axis_x, 0, 10);
    set_view(axis_y, -1, 1);
    chart->addAxis(axis_x, Qt::AlignBottom);
    chart->addAxis(axis_y, Qt::AlignLeft);
    for (int c = 0; c < kChannels; ++c) {
        auto* series = new QLineSeries(chart);
        series->setName(QStringLiteral("Channel %1").arg(c + 1));
        series->setPen(QPen(channel_color(c), 1));
        chart->addSeries(series);
        // A series can be attached only to an axis of the same chart, so both axes and the series
        // are added to the chart beforehand.
        series->attachAxis(axis_x);
        series->attachAxis(axis_y);
        // The chart owns the series; this array just keeps pointers for direct access.
        lines[static_cast<std::size_t>(c)] = series;
    }
    // The legend sits inside the plot area, in its upper right corner.
    chart->legend()->detachFromChart();
    chart->legend()->setBackgroundVisible(true);
    chart->legend()->setBrush(QColor(255, 255, 255, 200));
    chart->legend()->setPen(QPen(QColor(0xcc, 0xcc, 0xcc)));
    // The view takes ownership of the chart, and with it the axes, series and legend.
    chart_view = new ScopeChartView(chart, centralWidget());
    // The chart no longer places a detached legend, so it is moved here whenever the plot area
    // changes, for instance when the window is resized.
    connect(chart, &QChart::plotAreaChanged, this, guarded([this] {
                place_legend();
                place_hover_box();
            }));
}

// Works out the legend's size from its font and the longest channel name. With a font height of
// 15, each channel takes 23 units of height and the whole legend 12 more.
void ScopePanel::place_legend() {
    QLegend* legend = chart->legend();
    const QFontMetricsF metrics(legend->font());
    double text_width = 0;
    for (QLineSeries* series : lines) text_width = std::max(text_width, metrics.horizontalAdvance(series->name()));
    // A marker, its text and the legend's margins per row.
    const QSizeF size(text_width + metrics.height() + 32, kChannels * (metrics.height() + 8) + 12);
    const QRectF area = chart->plotArea();
    // Keeps a gap of 4 units to the right and top edges of the plot area.
    legend->setGeometry(QRectF(area.right() - size.width() - 4, area.top() + 4, size.width(), size.height()));
    legend->update();
}

void ScopePanel::set_view(QValueAxis* axis, double lo, double hi) {
    const double span = hi - lo;
    // Written as a negated comparison so that NaN is turned away too. An empty, reversed or
    // infinite view is ignored and the axis keeps its old one.
    if (!(span > 0) || !std::isfinite(span)) return;
    // The chart lays its ticks out as soon as the range or the step
    // changes: a step wider than both spans first, so no intermediate
    // state asks for a huge number of ticks.
    axis->setTickInterval(std::max(span, axis->max() - axis->min()));
    axis->setRange(lo, hi);
    const double step = nice_step(span);
    axis->setTickInterval(step);
    // Comes last because the labels depend on the final range and step.
    if (auto* ticks = qobject_cast<QCategoryAxis*>(axis)) label_ticks(ticks, lo, hi, step);
}

// Creates the box on first use as a child of the chart, hidden until the caller shows it. It is
// placed at once, since the plot area may not change again for a long time.
ScopeHoverBox* ScopePanel::ensure_hover_box() {
    if (!hover_box_) {
        hover_box_ = new ScopeHoverBox(chart);
        hover_box_->hide();
        place_hover_box();
    }
    return hover_box_;
}

void ScopePanel::place_hover_box() {
    // The plot area can change before the box has been created.
    if (!hover_box_) return;
    const QRectF area = chart->plotArea();
    // The offset is 2 percent of the plot area, so a width of 500 puts the box 10 units from the
    // left edge.
    hover_box_->setPos(area.left() + 0.02 * area.width(), area.top() + 0.02 * area.height());
}

void ScopePanel::connect_signals() {
    for (int c = 0; c < kChannels; ++c) {
        const auto i = static_cast<std::size_t>(c);
        for (QLineEdit* input : {main_index_inputs[i], sub_index_inputs[i]}) {
            // The channel is captured by value because the loop variable is gone when the signal
            // fires. Both inputs of a channel report the same zero-based number, and they do so on
            // Enter, not while the user types.
            connect(input, &QLineEdit::returnPressed, this, [this, c] { emit index_changed(c); });
        }
    }
    connect(start_btn, &QPushButton::clicked, this, [this] { emit start_scope_triggered(); });
    connect(stop_btn, &QPushButton::clicked, this, [this] { emit stop_scope_triggered(); });
    connect(clear_btn, &QPushButton::clicked, this, [this] { emit clear_scope_triggered(); });
    connect(save_btn, &QPushButton::clicked, this, [this] { emit save_data_triggered(); });
    // With the manager as context object, the connection ends when the manager is destroyed.
    connect(chart_view, &ScopeChartView::wheel_turned, manager,
            guarded([this](QPointF at, int delta) { manager->zoom(at, delta); }));
}

// Showing and closing are simply passed on, so work tied to either belongs in the manager.
void ScopePanel::on_shown() { manager->window_shown(); }

void ScopePanel::on_closed() { manager->window_closed(); }
