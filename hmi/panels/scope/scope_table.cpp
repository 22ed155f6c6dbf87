/*
 * Turns captured rows into CSV text or an XLSX workbook. Both file writers fill a partial file
 * next to the target and rename it into place as their last step, so a write that fails or is
 * stopped before that does not touch the target. They look at the stop token once per block of
 * rows, and report failure and stop alike by throwing ScopeTableError after the partial file has
 * been dealt with. The CSV writer and to_csv share the same header and row helpers, so their text
 * has one format.
 */
#include "panels/scope/scope_table.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace {

// A file beside `path` that the writer fills before it replaces `path`.
std::filesystem::path partial_path(const std::filesystem::path& path) {
    // The suffix goes after the whole name, so scope.csv becomes scope.csv.part in the same
    // directory. The later rename therefore stays within one directory and need not copy the data.
    auto p = path;
    p += ".part";
    return p;
}

// Rows written between two looks at a stop request.
constexpr std::size_t kRowsPerStopCheck = 4096;

ScopeTableError stopped_error(const std::filesystem::path& path) {
    return ScopeTableError("writing " + path.string() + " was stopped");
}

void replace_with(const std::filesystem::path& partial, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::rename(partial, path, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
        throw ScopeTableError("cannot write " + path.string() + ": " + ec.message());
    }
}

}  // namespace

ScopeTable::ScopeTable(std::vector<std::string> headers, std::vector<ScopeRow> rows)
    : headers_(std::move(headers)), rows_(std::move(rows)) {}

// Without a precision argument, to_chars picks the shortest text that reads back exactly and
// ignores the locale, so the decimal sign is a point and cannot clash with the comma between
// fields. The longest double fits well within 64 characters, which is why the result's error code
// is not looked at.
std::string ScopeTable::format_number(double value) {
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return std::string(buf.data(), r.ptr);
}

std::string ScopeTable::format_number(const OdValue& value) {
    // Integers skip the conversion to double, so they are written digit for digit and without an
    // exponent.
    if (value.is_integer()) return std::to_string(value.as_int());
    return format_number(value.as_double());
}

// For example, the text a"b,c comes out as "a""b,c", while plain text is returned unchanged.
std::string ScopeTable::csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

void ScopeTable::append_csv_header(std::string& out, std::string_view line_end) const {
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        if (i) out += ',';
        out += csv_field(headers_[i]);
    }
    out += line_end;
}

void ScopeTable::append_csv_rows(std::string& out, std::size_t first, std::size_t last,
                                 std::string_view line_end) const {
    for (std::size_t r = first; r < last; ++r) {
        const ScopeRow& row = rows_[r];
        out += format_number(row.time);
        for (const std::optional<OdValue>& v : row.values) {
            out += ',';
            if (v) out += format_number(*v);  // a channel not yet sampled: an empty field
        }
        out += line_end;
    }
}

std::string ScopeTable::to_csv(std::string_view line_end) const {
    std::string out = "\xEF\xBB\xBF";
    // Only a size estimate to save reallocations; longer rows still fit, because the string grows.
    out.reserve(rows_.size() * 48 + 64);
    append_csv_header(out, line_end);
    append_csv_rows(out, 0, rows_.size(), line_end);
    return out;
}

void ScopeTable::write_csv(const std::filesystem::path& path, std::stop_token stop) const {
    const auto partial = partial_path(path);
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        if (!file) throw ScopeTableError("cannot open " + path.string() + " for writing");
        // Written a block of rows at a time, so a stop request is seen soon
        // and the text of a full store is never held whole.
        std::string text = "\xEF\xBB\xBF";
        append_csv_header(text, kLineEnd);
        bool stopped = false;
        for (std::size_t first = 0; file && first < rows_.size(); first += kRowsPerStopCheck) {
            if (stop.stop_requested()) {
                stopped = true;
                break;
            }
            // With 10000 rows the blocks are 0 to 4096, 4096 to 8192 and 8192 to 10000; the
            // minimum keeps the last one inside the table.
            append_csv_rows(text, first, std::min(rows_.size(), first + kRowsPerStopCheck), kLineEnd);
            file.write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        }
        // With no rows the loop never runs, and this call writes the byte-order mark and the
        // header. After a complete loop the text is empty and it adds nothing.
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a full disk may show only here; the stream's state has to
        // be checked afterwards. Windows also refuses to remove or rename a file that is still
        // open.
        file.close();
        if (stopped || !file) {
            std::error_code ec;
            std::filesystem::remove(partial, ec);
            if (stopped) throw stopped_error(path);
            throw ScopeTableError("cannot write " + path.string());
        }
    }
    replace_with(partial, path);
}

void ScopeTable::write_xlsx(const std::filesystem::path& path, std::stop_token stop) const {
    // The header takes one of the worksheet's 1048576 rows, so at most 1048575 captured rows fit.
    // Checking first means no partial file is created for a table that is too long.
    if (rows_.size() + 1 > LXW_ROW_MAX) {
        throw ScopeTableError("too many rows for a worksheet: " + std::to_string(rows_.size()));
    }
    const auto partial = partial_path(path);
    const std::string partial_name = partial.string();
    // Constant-memory mode: rows go to a temporary file as they are written,
    // so a full store does not double in memory.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* workbook = workbook_new_opt(partial_name.c_str(), &options);
    if (!workbook) throw ScopeTableError("cannot create workbook " + path.string());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Sheet1");
    lxw_error error = sheet ? LXW_NO_ERROR : LXW_ERROR_MEMORY_MALLOC_FAILED;
    for (std::size_t c = 0; error == LXW_NO_ERROR && c < headers_.size(); ++c) {
        error = worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), headers_[c].c_str(), nullptr);
    }
    bool stopped = false;
    // Constant-memory mode flushes a row once a later one is begun, so cells must be written in
    // rising row order, header first.
    for (std::size_t r = 0; error == LXW_NO_ERROR && r < rows_.size(); ++r) {
        if (r % kRowsPerStopCheck == 0 && stop.stop_requested()) {
            stopped = true;
            break;
        }
        const auto row = static_cast<lxw_row_t>(r + 1);
        error = worksheet_write_number(sheet, row, 0, rows_[r].time, nullptr);
        for (std::size_t c = 0; error == LXW_NO_ERROR && c < rows_[r].values.size(); ++c) {
            // A channel not yet sampled: no cell.
            if (!rows_[r].values[c]) continue;
            // Column 0 holds the time, so channel c goes to column c + 1; channel 0 is the second
            // column.
            error = worksheet_write_number(sheet, row, static_cast<lxw_col_t>(c + 1), rows_[r].values[c]->as_double(),
                                           nullptr);
        }
    }
    if (stopped) {
        // Dropped unpacked: closing would first pack every row written so
        // far, most of a write's time. Freeing leaves a constant-memory
        // sheet's row file open, so it is closed here.
        if (sheet && sheet->optimize_tmpfile) {
            std::fclose(sheet->optimize_tmpfile);
            sheet->optimize_tmpfile = nullptr;
        }
        lxw_workbook_free(workbook);
        throw stopped_error(path);
    }
    // Closing packs the file and also frees the workbook, so it is called even after a cell
    // failed. The earlier error is kept, as it names the first cause.
    const lxw_error close_error = workbook_close(workbook);
    if (error == LXW_NO_ERROR) error = close_error;
    if (error != LXW_NO_ERROR) {
        std::error_code ec;
        std::filesystem::remove(partial, ec);
        throw ScopeTableError(std::string("cannot write ") + path.string() + ": " + lxw_strerror(error));
    }
    replace_with(partial, path);
}
