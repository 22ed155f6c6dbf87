// Test support of the controller and verification tests: a recording
// transport (a stand-in for the hub's SDO mailbox and PDO channel on loopback
// that records every datagram the HMI sends), a process logger that records
// its lines, and a Qt application for the timers and display fields.
#pragma once

#include <QApplication>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Boost.Asio's scheduler trips GCC's -Wnull-dereference once inlined at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/enhanced_base_controller.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "foundation/global_config.h"
#include "foundation/logger.h"

namespace ops_test {

using Bytes = std::vector<std::uint8_t>;

// One QApplication for the whole test program, on the offscreen platform.
inline QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "operations_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

struct LogLine {
    LogLevel level;
    std::string message;
};

// Installed as the process logger; records every line.
class RecordingLogger : public Logger {
public:
    void write_record(LogLevel level, std::string_view message, const LogOptions&, const Where&,
                      std::string_view) override {
        LogLine line{level, std::string(message)};
        std::function<void(const LogLine&)> hook;
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            hook = on_line_;
        }
        if (hook) hook(line);
    }
    // Called with every line as it is written (on the writing thread).
    void set_on_line(std::function<void(const LogLine&)> hook) {
        std::lock_guard lock(mutex_);
        on_line_ = std::move(hook);
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    int count(LogLevel level, const std::string& message) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_)
            if (l.level == level && l.message == message) ++n;
        return n;
    }
    bool contains(const std::string& part) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.message.find(part) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    std::function<void(const LogLine&)> on_line_;
};

inline std::shared_ptr<RecordingLogger> install_recording_logger() {
    static std::shared_ptr<RecordingLogger> logger = [] {
        auto l = std::make_shared<RecordingLogger>();
        global_config().update_global_logger(l);
        return l;
    }();
    logger->clear();
    logger->set_on_line(nullptr);
    return logger;
}

// The hub's side of the HMI's UDP traffic: a mailbox and a channel socket on
// 127.0.0.1 that record what arrives, and a socket client whose settings
// point at them.
class RecordingTransport {
public:
    explicit RecordingTransport(std::shared_ptr<ObjectDictionary> od) : sdo_(io_), pdo_(io_), dir_(make_dir()) {
        using boost::asio::ip::udp;
        const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
        for (auto* s : {&sdo_, &pdo_}) {
            s->open(udp::v4());
            s->bind(udp::endpoint(loopback, 0));
            s->non_blocking(true);
        }
        const std::string yaml = fmt::format(
            "comm:\n  local_host: 127.0.0.1\n  remote_host: 127.0.0.1\n  ctrl_port: {}\n"
            "  sdo_remote_port: {}\n  pdo_remote_port: {}\n  sdo_local_port: {}\n  pdo_local_port: {}\n"
            "  rpdo_id_csp: 1\n  tpdo_id_csp: 2\n"
            "user:\n  device_name: hand\n  device_port: ''\n  window_enabled: true\n  tcp_echo: false\n"
            "  sdo_echo: false\n  pdo_echo: false\n  udp_echo: false\n  first_qt: false\n  debug_mode: true\n",
            free_port(), sdo_.local_endpoint().port(), pdo_.local_endpoint().port(), free_port(), free_port());
        const auto path = dir_ / "user_params.yaml";
        std::ofstream(path) << yaml;
        config_ = std::make_shared<UserConfig>(global_config().logger(), path.string());
        config_->load_from_file();
        client_ = std::make_shared<SocketClient>(config_, global_config().logger());
        client_->set_od(std::move(od));
        client_->start_udp();
    }

    ~RecordingTransport() {
        client_->stop_udp();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    RecordingTransport(const RecordingTransport&) = delete;
    RecordingTransport& operator=(const RecordingTransport&) = delete;

    const std::shared_ptr<SocketClient>& client() const { return client_; }
    const std::shared_ptr<UserConfig>& config() const { return config_; }

    // The next SDO datagram, or none within the time-out.
    std::optional<Bytes> next_sdo(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
        return next(sdo_, timeout);
    }
    std::optional<Bytes> next_pdo(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
        return next(pdo_, timeout);
    }

    // Every SDO datagram that has arrived so far (loopback delivers a
    // datagram before its send returns).
    std::vector<Bytes> drain_sdo() {
        std::vector<Bytes> out;
        while (auto d = next(sdo_, std::chrono::milliseconds(0))) out.push_back(std::move(*d));
        return out;
    }

private:
    static std::filesystem::path make_dir() {
        static std::atomic<int> counter{0};
        auto p = std::filesystem::temp_directory_path() /
                 ("kelo_ops_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(p);
        return p;
    }

    static int free_port() {
        using boost::asio::ip::udp;
        boost::asio::io_context io;
        udp::socket s(io);
        s.open(udp::v4());
        s.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        return s.local_endpoint().port();
    }

    static std::optional<Bytes> next(boost::asio::ip::udp::socket& s, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Bytes buf(2048);
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::udp::endpoint from;
            const std::size_t n = s.receive_from(boost::asio::buffer(buf), from, 0, ec);
            if (!ec) {
                buf.resize(n);
                return buf;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::udp::socket sdo_;
    boost::asio::ip::udp::socket pdo_;
    std::filesystem::path dir_;
    std::shared_ptr<UserConfig> config_;
    std::shared_ptr<SocketClient> client_;
};

// The read request of an entry, as the codec writes it.
inline Bytes read_request(std::uint16_t index, std::uint8_t subindex) {
    return {0x70, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index & 0xFF), subindex, 0, 0};
}

// A write request of a 2-byte value (uint16 entries).
inline Bytes write_u16_request(std::uint16_t index, std::uint8_t subindex, std::uint16_t value) {
    return {0x62, static_cast<std::uint8_t>(index >> 8),   static_cast<std::uint8_t>(index & 0xFF), subindex, 0,
            0,    static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)};
}

inline std::string hex(const std::optional<Bytes>& b) {
    if (!b) return "(nothing)";
    std::string out;
    for (auto x : *b) out += fmt::format("{:02x} ", x);
    return out;
}

}  // namespace ops_test
