// The HMI's link to the hub: one TCP control connection (text commands out,
// JSON list replies in) and two UDP sockets, one for SDO datagrams to and from
// the device's mailbox and one for PDO datagrams to and from its channel.
// Each has its own receive thread; what arrives goes to callbacks registered
// by event name. The client also carries the state the HMI shares about the
// hub: the learned lists, the reset flags and try counters, the heartbeat
// time and the object-dictionary cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "driver/user_config.h"

class ObjectDictionary;

// A failure to reach the hub over UDP (no socket, a send that failed).
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SocketClient {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Reply callbacks: called with the client and the value of the reply key,
    // on the control receive thread.
    using ReplyCallback = std::function<void(SocketClient&, const nlohmann::json&)>;
    // Datagram callbacks: called with the client and the datagram, on the
    // receiving UDP thread.
    using DatagramCallback = std::function<void(SocketClient&, const Bytes&)>;
    using UdpFailedCallback = std::function<void(const std::string& error)>;

    // The list reply keys that are dispatched, in dispatch order.
    static constexpr const char* kReplyKeys[] = {"ports", "devices", "mailboxes", "channels", "binds"};
    static constexpr std::size_t kReceiveSize = 1024;

    SocketClient(std::shared_ptr<UserConfig> config, LoggerPtr logger);
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // The settings refresh: saves the settings, takes the connection values
    // and the device name from them, reloads the file. A failed save is
    // logged; the refresh goes on with the values in memory.
    void _config_update(std::shared_ptr<UserConfig> config);

    void set_od(std::shared_ptr<ObjectDictionary> od);
    std::shared_ptr<ObjectDictionary> od() const;
    std::shared_ptr<UserConfig> config() const;
    LoggerPtr logger() const { return logger_; }

    // Callback registration; a later registration for a name replaces the
    // earlier one.
    void on(const std::string& event, ReplyCallback callback);
    void on_datagram(const std::string& event, DatagramCallback callback);
    void set_udp_failed_callback(UdpFailedCallback callback);

    // Control connection. After stop(), send() throws ConnectionError
    // instead of reconnecting, until the next start_tcp() or start().
    // A send that finds no connection and cannot make one logs
    // "disconnected from server", tells the lost-connection notice and ends
    // the process with status 1; sends meanwhile (from the notice's own
    // event loop) throw ConnectionError.
    bool start_tcp();
    void send(const std::string& line);
    // What the process shows before that end (a box on a desktop); called on
    // the sending thread without the client's locks, with the reason.
    // Process-wide; an empty function shows nothing.
    using LostConnectionNotice = std::function<void(const std::string& reason)>;
    static void set_lost_connection_notice(LostConnectionNotice notice);
    void stop_tcp();
    bool tcp_connected() const;
    // True once stop() ran (until the next start) or the control connection
    // is lost for good: the process is ending, and send() sends nothing any
    // more. The windows then neither send nor open a box. Any thread.
    bool ending() const { return stopped_.load() || lost_.load(); }

    // UDP sockets; start_udp closes sockets of an earlier start first.
    void start_udp();
    void stop_udp();
    void SDO_send(const std::string& hex_text);
    void SDO_send(std::span<const std::uint8_t> bytes);
    void PDO_send(std::span<const std::uint8_t> bytes);

    // While a hold made on a thread lives, SDO_send on that thread queues its
    // datagram (after the same checks) instead of sending it at once; flush()
    // sends the queued ones back to back, each still one datagram, in as few
    // system calls as the system allows. For a burst of requests, such as the
    // status sweep's reads of one joint. flush() raises the ConnectionError
    // that SDO_send would have raised for the first datagram that could not
    // be sent (the rest of the queue is dropped with it); the hold's end
    // flushes what is still queued and logs a failure. One thread holds at a
    // time: while it does, the sends of other threads (and their holds) go
    // out at once. A hold is used on the thread that made it.
    class SdoSendHold {
    public:
        explicit SdoSendHold(SocketClient& client);
        ~SdoSendHold();
        SdoSendHold(const SdoSendHold&) = delete;
        SdoSendHold& operator=(const SdoSendHold&) = delete;
        void flush();

    private:
        SocketClient& client_;
        bool owner_;  // false when a hold already existed: that one flushes
    };
    bool udp_running() const { return udp_running_.load(); }

    void start();
    void stop();

    // Whether the UDP start can bind (local_host, port): free at this moment,
    // or held by this client's own SDO or PDO socket, which the next UDP
    // start closes before it binds (a reconnect keeps its ports).
    bool _is_port_available(int port) const;
    int _find_available_port(int start_port) const;
    // Text, or bytes decoded as UTF-8 (invalid UTF-8 gives its hex text),
    // parsed as JSON; text that is not JSON comes back as a JSON string.
    nlohmann::json _parse_message(const std::string& data) const;

    // Working connection values (copied from `comm` by each refresh).
    std::string local_host() const;
    std::string remote_host() const;
    int ctrl_port() const { return ctrl_port_.load(); }
    int sdo_remote_port() const { return sdo_remote_port_.load(); }
    int pdo_remote_port() const { return pdo_remote_port_.load(); }
    int sdo_local_port() const { return sdo_local_port_.load(); }
    int pdo_local_port() const { return pdo_local_port_.load(); }

    std::string device_name() const;
    void set_device_name(const std::string& name);

    // Lists learned from the hub.
    std::optional<std::vector<std::string>> ports() const;
    void set_ports(std::optional<std::vector<std::string>> ports);
    std::optional<std::string> device_port() const;
    void set_device_port(std::optional<std::string> port);
    std::map<std::string, std::string> binds() const;
    void set_binds(std::map<std::string, std::string> binds);
    // The address that the hub lists its device's mailbox ("sdo") or channel
    // ("pdo") under. A socket takes datagrams only from the hub's port of
    // it, at `remote_host` or at this address; while the list gives the
    // wildcard (a hub on every address answers from the one that routes to
    // this side) or nothing, at the address of the first datagram from that
    // port since the UDP start. Any thread.
    void set_hub_listed_address(const std::string& which, const std::string& address);

    // Heartbeat: steady-clock seconds of the latest datagram from the hub.
    double heart_beat_timestamp() const;
    double last_heart_beat_timestamp() const;
    double seconds_since_heart_beat() const;
    static double steady_seconds();

    // Reset loops' state (owned by the wrappers and the reply handlers).
    std::atomic<bool> reset_devices_flag{false};
    std::atomic<bool> reset_sdo_flag{false};
    std::atomic<bool> reset_pdo_flag{false};
    std::atomic<bool> reset_port_flag{false};
    std::atomic<bool> reset_binds_flag{false};
    std::atomic<bool> reset_port_received{false};
    std::atomic<int> reset_devices_try_count{0};
    std::atomic<int> reset_sdo_try_count{0};
    std::atomic<int> reset_pdo_try_count{0};
    std::atomic<int> reset_port_try_count{0};
    std::atomic<int> reset_binds_try_count{0};
    std::atomic<bool> init_flag{false};

private:
    struct ControlLink;
    struct UdpLink;

    bool start_tcp_locked();
    void stop_tcp_locked();
    void tcp_receive_loop(std::shared_ptr<ControlLink> link);
    void dispatch_replies(const nlohmann::json& message, const char* where);
    void start_udp_locked();
    void stop_udp_locked();
    void udp_receive_loop(std::shared_ptr<UdpLink> link);
    int bind_udp(UdpLink& link, const std::string& host, const char* label, std::atomic<int>& port_field,
                 const char* comm_key);
    void send_datagram(const char* which, std::span<const std::uint8_t> bytes);
    // Whether a datagram from (address, port) on the SDO or PDO socket comes
    // from the hub's mailbox or channel. Receive threads.
    bool from_hub(bool is_sdo, std::uint32_t address, int port);
    // Sends the held SDO datagrams and empties the queue (holding thread).
    void send_held_sdo();
    bool echo(const char* key) const;
    void refresh_echo_flags();
    [[noreturn]] void exit_lost_connection(const std::string& reason);

    LoggerPtr logger_;

    mutable std::mutex state_mutex_;  // config, od, texts, lists
    std::shared_ptr<UserConfig> config_;
    std::shared_ptr<ObjectDictionary> od_;
    std::string local_host_;
    std::string remote_host_;
    std::string device_name_;
    std::optional<std::vector<std::string>> ports_;
    std::optional<std::string> device_port_;
    std::map<std::string, std::string> binds_;

    // Addresses of the hub's datagrams, each 0 when not known, else the IPv4
    // address with kAddressKnown set: `remote_host` (set by each refresh),
    // and per socket the listed one (the list handlers) and the learned one
    // (the receive thread; cleared by the UDP start).
    static constexpr std::uint64_t kAddressKnown = std::uint64_t{1} << 32;
    struct HubSource {
        std::atomic<std::uint64_t> listed{0};
        std::atomic<std::uint64_t> learned{0};
    };
    std::atomic<std::uint64_t> remote_address_{0};
    HubSource sdo_source_;
    HubSource pdo_source_;

    std::atomic<int> ctrl_port_{0};
    std::atomic<int> sdo_remote_port_{0};
    std::atomic<int> pdo_remote_port_{0};
    std::atomic<int> sdo_local_port_{0};
    std::atomic<int> pdo_local_port_{0};

    std::atomic<bool> tcp_echo_{false};
    std::atomic<bool> sdo_echo_{false};
    std::atomic<bool> pdo_echo_{false};
    std::atomic<bool> udp_echo_{false};

    std::atomic<std::int64_t> heart_beat_ns_;
    std::atomic<std::int64_t> last_heart_beat_ns_;

    mutable std::mutex callbacks_mutex_;
    std::map<std::string, ReplyCallback> reply_callbacks_;
    std::map<std::string, DatagramCallback> datagram_callbacks_;
    // Grows with every datagram callback registration, so that a receive
    // thread looks its callback up again only after one (any thread).
    std::atomic<std::uint64_t> datagram_callbacks_version_{0};
    UdpFailedCallback udp_failed_callback_;

    // Control side: one link at a time; a reconnect ends the old link's
    // receive thread before the new one starts.
    mutable std::recursive_mutex ctrl_mutex_;
    // Written under ctrl_mutex_, read by ending() from any thread.
    std::atomic<bool> stopped_{false};  // set by stop(), cleared by start_tcp()
    std::atomic<bool> lost_{false};     // the connection is lost for good, the process ends
    std::shared_ptr<ControlLink> ctrl_;

    // UDP side. udp_mutex_ orders starts and stops; _socket_lock guards the
    // socket handles against a send while they are being replaced.
    std::recursive_mutex udp_mutex_;
    mutable std::mutex _socket_lock;
    std::shared_ptr<UdpLink> sdo_;
    std::shared_ptr<UdpLink> pdo_;
    std::atomic<bool> udp_running_{false};

    // The SDO send hold: the thread that holds, and its queued datagrams
    // (bytes back to back, and each one's length), used by that thread only.
    std::atomic<std::thread::id> sdo_hold_thread_{};
    std::vector<std::uint8_t> held_bytes_;
    std::vector<std::uint16_t> held_sizes_;
};
