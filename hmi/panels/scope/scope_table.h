// The scope's saved table: a time column and one column per channel, one
// line per captured row, written as CSV (UTF-8 with a byte-order mark) or as
// an XLSX workbook with one worksheet "Sheet1". A channel not yet sampled in
// a row is an empty field (CSV) or no cell (XLSX). Any thread; no Qt.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "panels/scope/scope_sample_store.h"

class ScopeTableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ScopeTable {
public:
    // The line end of CSV files: the platform's.
#ifdef _WIN32
    static constexpr std::string_view kLineEnd = "\r\n";
#else
    static constexpr std::string_view kLineEnd = "\n";
#endif

    // `headers`: the time column's name, then the four channels' (UTF-8).
    ScopeTable(std::vector<std::string> headers, std::vector<ScopeRow> rows);

    const std::vector<std::string>& headers() const { return headers_; }
    const std::vector<ScopeRow>& rows() const { return rows_; }

    // The whole CSV file: byte-order mark, header line, one line per row.
    std::string to_csv(std::string_view line_end = kLineEnd) const;
    // Writes the CSV file, replacing `path` only once it is complete.
    // Throws ScopeTableError with the reason. A stop request ends the write
    // early, leaves `path` as it was and throws ScopeTableError too.
    void write_csv(const std::filesystem::path& path, std::stop_token stop = {}) const;
    // Writes the workbook, replacing `path` only once it is complete.
    // Throws ScopeTableError with the reason; a stop request as write_csv.
    void write_xlsx(const std::filesystem::path& path, std::stop_token stop = {}) const;

    // The shortest text that reads back to the same number ("5", "-2",
    // "0.001", "2.5", "1e-07").
    static std::string format_number(const OdValue& value);
    static std::string format_number(double value);
    // The field as CSV writes it: quoted (quotes doubled) only when it holds
    // a comma, a quote or a line break.
    static std::string csv_field(std::string_view text);

private:
    // Appends the CSV header line, or the lines of rows [first, last).
    void append_csv_header(std::string& out, std::string_view line_end) const;
    void append_csv_rows(std::string& out, std::size_t first, std::size_t last, std::string_view line_end) const;

    std::vector<std::string> headers_;
    std::vector<ScopeRow> rows_;
};
