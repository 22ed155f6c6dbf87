/*
 * Connects the panel's signals to the capture and reports the outcome of index edits and saves in
 * message boxes and log lines. An edited index pair is parsed, range-checked and put into the
 * manager's store; Start, Stop and Clear pass straight to the manager. A save takes a snapshot of
 * the store, turns it into a constant table and hands that to the save worker, whose finished
 * signal leads to on_saved. The path and note of the running save wait in members in between,
 * which works because save_data refuses to begin while saving() is true.
 */
#include "panels/scope/scope_panel_handlers.h"

#include <QLineEdit>
#include <QPushButton>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <fmt/format.h>

#include "foundation/global_config.h"
#include "foundation/text_numbers.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/scope/scope_panel.h"
#include "panels/scope/scope_panel_managers.h"
#include "panels/scope/scope_save_worker.h"
#include "panels/scope/scope_table.h"

namespace {

// The subindex: decimal, or hexadecimal after an explicit "0x" (which follows
// the sign, if any).
std::optional<std::int64_t> parse_subindex(const std::string& text) {
    // The prefix is looked for after the sign: "-0x1F" gives at = 1 and base 16, while "10" gives
    // at = 0 and base 10. The size test keeps both character reads within the text, also when it
    // is empty.
    const std::size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const bool hex = text.size() >= at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
    return parse_whole_number(text, hex ? 16 : 10);
}

}  // namespace

// The main text is checked first, so when both are bad only its error is reported. Any error
// leaves main and sub unset. "10" and "10" give 16 and 10, since the bases differ; "10" and "0x10"
// give 16 and 16.
ScopePanelHandlers::IndexInput ScopePanelHandlers::parse_index_input(const QString& main_text,
                                                                     const QString& sub_text) {
    IndexInput out;
    const std::string main = main_text.trimmed().toStdString();
    const std::string sub = sub_text.trimmed().toStdString();
    // Beyond 64 bits a number saturates, so it fails the range checks below.
    const auto m = parse_whole_number(main, 16);
    if (!m) {
        out.error = fmt::format("'{}' is not a hexadecimal number", main);
        return out;
    }
    const auto s = parse_subindex(sub);
    if (!s) {
        out.error = fmt::format("'{}' is not a decimal number (nor hexadecimal after 0x)", sub);
        return out;
    }
    // The range is tested on the 64-bit values, before the casts to int, so a huge number cannot
    // wrap into a valid index. Main and sub are set together, and an empty error therefore tells
    // the caller that both hold a value.
    if (*m < 0 || *s < 0) {
        out.error = "index cannot be negative";
    } else if (*m > 0xFFFF) {
        out.error = "main index must not be above 0xFFFF";
    } else if (*s > 0xFF) {
        out.error = "sub index must not be above 255";
    } else {
        out.main = static_cast<int>(*m);
        out.sub = static_cast<int>(*s);
    }
    return out;
}

// The panel owns this handler as its QObject parent, and the handler owns the save worker. The
// worker is created in the initializer list because the last connection below needs it.
ScopePanelHandlers::ScopePanelHandlers(ScopePanel* panel, ScopePanelManagers* manager,
                                       std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand)
    : QObject(panel),
      panel_(panel),
      manager_(manager),
      client_(std::move(client)),
      hand_(std::move(hand)),
      save_worker_(new ScopeSaveWorker(this)) {
    connect(panel_, &ScopePanel::index_changed, this, guarded([this](int channel) { on_index_changed(channel); }));
    connect(panel_, &ScopePanel::start_scope_triggered, this, guarded([this] { start_scope(); }));
    connect(panel_, &ScopePanel::stop_scope_triggered, this, guarded([this] { stop_scope(); }));
    connect(panel_, &ScopePanel::clear_scope_triggered, this, guarded([this] { clear_scope(); }));
    connect(panel_, &ScopePanel::save_data_triggered, this, guarded([this] { save_data(); }));
    connect(save_worker_, &ScopeSaveWorker::finished, this, guarded([this](const QString& error) { on_saved(error); }));
}

bool ScopePanelHandlers::saving() const { return save_worker_->busy(); }

// The channel counts from 0 here and from 1 in the texts shown to the user. A row with one field
// still empty is passed over without a message, so the two fields can be filled one after the
// other. An empty or refused input leaves the store's earlier choice for the channel in place.
void ScopePanelHandlers::on_index_changed(int channel) {
    if (channel < 0 || channel >= ScopePanel::kChannels) return;
    const auto c = static_cast<std::size_t>(channel);
    const QString main_text = panel_->main_index_inputs[c]->text().trimmed();
    const QString sub_text = panel_->sub_index_inputs[c]->text().trimmed();
    if (main_text.isEmpty() || sub_text.isEmpty()) return;
    const IndexInput input = parse_index_input(main_text, sub_text);
    if (!input.error.empty()) {
        hmi_log()->error("index input error: " + input.error);
        show_warning(panel_, language_text("input_error"),
                     language_text("input_index_error") + ": " + QString::fromStdString(input.error));
        return;
    }
    manager_->store->channels.set(channel, ScopeChannelIndex{input.main, input.sub});
    // The log line gives the main index in decimal, the box below in hexadecimal: 24676 in the log
    // is 0x6064 in the box.
    hmi_log()->info(
        fmt::format("channel {} index updated: main index={}, sub index={}", channel + 1, *input.main, *input.sub));
    show_information(panel_, language_text("user_info"),
                     QStringLiteral("%1 %2: %3=0x%4, %5=%6")
                         .arg(language_text("add_channel"))
                         .arg(channel + 1)
                         .arg(language_text("main_index"))
                         .arg(*input.main, 0, 16)
                         .arg(language_text("sub_index"))
                         .arg(*input.sub));
}

void ScopePanelHandlers::start_scope() {
    manager_->start_capture();
    hmi_log()->info("scope started");
}

void ScopePanelHandlers::stop_scope() {
    manager_->stop_capture();
    hmi_log()->info("scope stopped");
}

void ScopePanelHandlers::clear_scope() {
    manager_->clear_capture();
    hmi_log()->info("scope cleared");
}

// The snapshot is taken before the file dialog opens, so the file holds the rows present when Save
// was pressed, even if a capture goes on while the user picks a name.
void ScopePanelHandlers::save_data() {
    if (saving()) {
        hmi_log()->warning("data save refused: the previous save is still being written");
        return;
    }
    ScopeCapture capture = manager_->store->capture();
    std::vector<ScopeRow>& rows = capture.rows;
    if (rows.empty()) {
        show_warning(panel_, language_text("warning"), language_text("no_data_to_save"));
        return;
    }
    // This has to come before the rows are moved into the table, because it reads the first and
    // last row's time.
    const QString note =
        dropped_rows_text(rows.front().time, rows.back().time, capture.dropped, manager_->store->max_rows());
    std::vector<std::string> headers{language_string("time")};
    const std::string channel = language_string("channel");
    for (int n = 1; n <= ScopePanel::kChannels; ++n) headers.push_back(channel + std::to_string(n));
    // The table is shared and constant: the worker's function holds its own reference, so the rows
    // outlive this call without another copy.
    auto table = std::make_shared<const ScopeTable>(std::move(headers), std::move(rows));

    FileRequest request;
    request.parent = panel_;
    request.caption = language_text("save_data");
    request.directory = QStringLiteral("scope_data.csv");
    request.filter = language_text("csv_file") + " (*.csv);;" + language_text("excel_file") + " (*.xlsx)";
    const FileAnswer answer = dialogs().save_file(request);
    // A cancelled dialog gives an empty path. Nothing has been changed up to here, so there is
    // nothing to undo.
    if (answer.path.isEmpty()) return;

    const std::filesystem::path path(answer.path.toStdU16String());
    // The ending of the name decides the format, not the filter picked in the dialog: "run.XLSX"
    // is written as a workbook, "run.csv" and a plain "run" as CSV.
    const bool xlsx = answer.path.endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive);
    // Set before the worker starts, since on_saved reads both when the write ends.
    saving_path_ = answer.path;
    saving_note_ = note;
    save_worker_->start([table, path, xlsx](std::stop_token stop) {
        if (xlsx) {
            table->write_xlsx(path, stop);
        } else {
            table->write_csv(path, stop);
        }
    });
    // on_saved takes both back, whether the write succeeded or failed.
    panel_->save_btn->setEnabled(false);
    panel_->setCursor(Qt::BusyCursor);
}

// An empty error means success. The button and the cursor are restored before any box is shown, so
// a failed write also leaves the window ready for another try.
void ScopePanelHandlers::on_saved(const QString& error) {
    const QString path = saving_path_;
    panel_->save_btn->setEnabled(true);
    panel_->unsetCursor();
    if (!error.isEmpty()) {
        hmi_log()->error("data save failed: " + error.toStdString());
        show_critical(panel_, language_text("error"), language_text("save_data_failed") + ": " + error);
        return;
    }
    if (saving_note_.isEmpty()) {
        show_information(panel_, language_text("success"), language_text("data_saved_to") + ": " + path);
        hmi_log()->info("data saved to " + path.toStdString());
        return;
    }
    // A file that lacks the older rows is still a success for the user, but goes into the log as a
    // warning.
    show_information(panel_, language_text("success"),
                     language_text("data_saved_to") + ": " + path + "\n\n" + saving_note_);
    hmi_log()->warning("data saved to " + path.toStdString() + ": " + saving_note_.toStdString());
}

QString ScopePanelHandlers::dropped_rows_text(double first_time, double last_time, std::uint64_t dropped,
                                              std::size_t max_rows) {
    // The empty text makes on_saved choose its short message.
    if (dropped == 0) return {};
    // The span kept, its ends in the capture's own seconds, the samples
    // before it and the bound, in this order in both languages.
    const std::string pattern = language_string("scope_save_dropped");
    // The pattern comes from the language table and is only checked at run time. One that does not
    // fit the arguments throws, and its raw text is then shown, so a bad translation cannot stop a
    // save. Times are rounded beforehand: 12.34 to 112.34 gives "100.0", "12.3" and "112.3".
    try {
        return QString::fromStdString(fmt::format(fmt::runtime(pattern), fmt::format("{:.1f}", last_time - first_time),
                                                  fmt::format("{:.1f}", first_time), fmt::format("{:.1f}", last_time),
                                                  dropped, max_rows));
    } catch (const fmt::format_error&) {
        return QString::fromStdString(pattern);
    }
}
