// Helpers of the object-dictionary tests: a temporary folder, a recording
// logger installed as the process logger, and loading a description file.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/object_dictionary_adapter.h"
#include "foundation/global_config.h"
#include "foundation/logger.h"

namespace od_test {

// Owns one folder from construction to destruction. Copying is ruled out because the first copy to
// go would delete the folder under the other.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        // The process id keeps test programs running side by side apart, the counter keeps several
        // folders of one program apart.
        path_ = std::filesystem::temp_directory_path() /
                ("kelo_od_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        // Process ids come round again, so a folder of this name may be left from an earlier run;
        // removing it guarantees an empty start.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The overload with an error code doesn't throw on a failed removal, which in a destructor
        // would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Makes the parent folders first, so relative may be nested. Binary mode writes the text byte
    // for byte, without newline translation.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) const {
        const auto p = path_ / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    std::filesystem::path path_;
};

struct LogLine {
    LogLevel level;
    std::string message;
};

// Log calls may come from several threads, so the lines are guarded by a mutex. lines() hands out
// a copy, which the test can walk without holding the lock.
class RecordingLogger : public Logger {
public:
    void write_record(LogLevel level, std::string_view message, const LogOptions&, const Where&,
                      std::string_view) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(message)});
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(LogLevel level, const std::string& message) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += (l.level == level && l.message == message);
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Installs a recording logger as the process logger for the test's life.
class LogCapture {
public:
    // Fetches the current logger before installing its own, so the destructor can put it back;
    // nested captures unwind in reverse order.
    LogCapture() : previous_(global_config().logger()), logger_(std::make_shared<RecordingLogger>()) {
        global_config().update_global_logger(logger_);
    }
    ~LogCapture() { global_config().update_global_logger(previous_); }
    RecordingLogger& operator*() { return *logger_; }
    RecordingLogger* operator->() { return logger_.get(); }

private:
    LoggerPtr previous_;
    std::shared_ptr<RecordingLogger> logger_;
};

// A fresh dictionary loaded from the file through its adapter.
inline std::shared_ptr<ObjectDictionary> load(const std::filesystem::path& file) {
    auto od = std::make_shared<ObjectDictionary>();
    auto adapter = ObjectDictionaryAdapter::get(od);
    // The order matters: the path must be set before parse() reads the file, and xml_to_od() adds
    // entries only from what has been parsed.
    adapter->set_description_file(file);
    adapter->od_formatter().parse();
    adapter->xml_to_od();
    return od;
}

}  // namespace od_test
