#include "panels/scope/scope_table.h"

#include <xlsxwriter.h>

#include <array>
#include <charconv>
#include <fstream>
#include <system_error>

namespace {

// A file beside `path` that the writer fills before it replaces `path`.
std::filesystem::path partial_path(const std::filesystem::path& path) {
    auto p = path;
    p += ".part";
    return p;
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

std::string ScopeTable::format_number(double value) {
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return std::string(buf.data(), r.ptr);
}

std::string ScopeTable::format_number(const OdValue& value) {
    if (value.is_integer()) return std::to_string(value.as_int());
    return format_number(value.as_double());
}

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

std::string ScopeTable::to_csv(std::string_view line_end) const {
    std::string out = "\xEF\xBB\xBF";
    out.reserve(rows_.size() * 48 + 64);
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        if (i) out += ',';
        out += csv_field(headers_[i]);
    }
    out += line_end;
    for (const ScopeRow& row : rows_) {
        out += format_number(row.time);
        for (const OdValue& v : row.values) {
            out += ',';
            out += format_number(v);
        }
        out += line_end;
    }
    return out;
}

void ScopeTable::write_csv(const std::filesystem::path& path) const {
    const auto partial = partial_path(path);
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        if (!file) throw ScopeTableError("cannot open " + path.string() + " for writing");
        const std::string text = to_csv();
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.close();
        if (!file) {
            std::error_code ec;
            std::filesystem::remove(partial, ec);
            throw ScopeTableError("cannot write " + path.string());
        }
    }
    replace_with(partial, path);
}

void ScopeTable::write_xlsx(const std::filesystem::path& path) const {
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
    for (std::size_t r = 0; error == LXW_NO_ERROR && r < rows_.size(); ++r) {
        const auto row = static_cast<lxw_row_t>(r + 1);
        error = worksheet_write_number(sheet, row, 0, rows_[r].time, nullptr);
        for (std::size_t c = 0; error == LXW_NO_ERROR && c < rows_[r].values.size(); ++c) {
            error = worksheet_write_number(sheet, row, static_cast<lxw_col_t>(c + 1), rows_[r].values[c].as_double(),
                                           nullptr);
        }
    }
    const lxw_error close_error = workbook_close(workbook);
    if (error == LXW_NO_ERROR) error = close_error;
    if (error != LXW_NO_ERROR) {
        std::error_code ec;
        std::filesystem::remove(partial, ec);
        throw ScopeTableError(std::string("cannot write ") + path.string() + ": " + lxw_strerror(error));
    }
    replace_with(partial, path);
}
