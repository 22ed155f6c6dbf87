// A simulated hand on a pseudo-terminal, for tests and demos.
//
// It opens a pty (the slave raw from the start), and on a thread of its own
// speaks the hand's side of the serial link:
//  - a PDO frame with a reply quota (a TPDO request) is answered with one
//    TPDO frame: byte 0 = 0, the TPDO id byte, twenty int32 LE positions;
//  - a PDO frame without a reply quota (an RPDO frame) is recorded with its
//    arrival time;
//  - an NRT frame is answered with one NRT frame holding one answer per SDO
//    request: reads from the dictionary sized by type, writes stored and
//    acknowledged, unknown entries an error answer; bytes 1..(3 + e) of each
//    request (index, subindex, extension bytes with the link id) are copied.
// Faults can be injected into its answers. The hub opens slave_path().
//
// With a device model (Config::model) the joints and the main board react to
// what is written (hand_model.h): the TPDO positions are the model's, its
// clock advances on the hand's thread, and it may refuse an access or keep the
// hand silent while its main board restarts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simhand/dictionary.h"
#include "simhand/hand_model.h"

namespace simhand {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint8_t HUB_ID = 0x00;
inline constexpr std::uint8_t HAND_ID = 0xA0;
inline constexpr std::uint8_t PROTOCOL_PDO = 0x11;
inline constexpr std::uint8_t PROTOCOL_NRT = 0x21;
inline constexpr std::size_t JOINTS = 20;

// Error words of SDO error answers (high byte first in bytes 8-9).
inline constexpr std::uint16_t ERR_INEXISTENCE = 0x0200;
inline constexpr std::uint16_t ERR_ACCESS_DENY = 0x0300;
inline constexpr std::uint16_t ERR_WDATA_SIZE = 0x0400;

enum class Crc_Mode : std::uint8_t {
    ON,    // received frames must carry a good CRC; answers carry one
    OFF,   // no check; answers carry 00 00
    AUTO,  // accept a good CRC or 00 00, and answer the same way
};

enum class Fault : std::uint8_t {
    NONE,
    SILENCE,      // send no answer
    DELAY,        // send the answer after `delay`
    CORRUPT_CRC,  // flip the answer's CRC bytes
    GARBAGE,      // send `garbage` bytes just before the answer
    TRUNCATE,     // send only the first `truncate_to` bytes of the answer
    FALSE_START,  // send `false_start` just after the answer, on the line that then falls idle
    PAUSE,        // send the first `truncate_to` bytes of the answer, then the rest after `delay`
    DUPLICATE,    // send the answer twice, back to back (one answer counted)
};

// Which answers a fault applies to.
inline constexpr unsigned ANSWER_TPDO = 1;
inline constexpr unsigned ANSWER_NRT = 2;
inline constexpr unsigned ANSWER_ANY = ANSWER_TPDO | ANSWER_NRT;

struct Fault_Plan {
    Fault fault = Fault::NONE;
    unsigned applies_to = ANSWER_ANY;
    unsigned count = 0;  // answers affected; 0 = until cleared
    std::chrono::microseconds delay{0};
    // Default garbage: partial sync sequences, ending in AA so that the
    // answer's own AA 55 follows an AA.
    std::vector<std::uint8_t> garbage{0x00, 0xAA, 0x00, 0x55, 0xAA, 0xAA, 0x13, 0x55, 0xAA};
    std::size_t truncate_to = 0;  // 0 = half the frame
    // Default false start: the sync bytes and a header that announces a
    // 1024-byte frame, as line noise makes them, then nothing of that frame.
    std::vector<std::uint8_t> false_start{0xAA, 0x55, 0x00, 0xA0, 0xFC};
};

// One stretch of what the hand writes for an answer: after `pause`, `bytes`.
struct Line_Piece {
    std::chrono::microseconds pause{0};
    std::vector<std::uint8_t> bytes;
};

// Alters an answer before it goes on the line (Config::answer_filter): the
// answer's kind (ANSWER_TPDO or ANSWER_NRT) and its frame as built, CRC or
// 00 00 included; returns what is written in its place.
using Answer_Filter = std::function<std::vector<Line_Piece>(unsigned kind, std::vector<std::uint8_t> frame)>;

struct Config {
    std::uint8_t tpdo_id = 0;
    unsigned baud = 0;  // pace output at 10 bits per byte at this rate; 0 = no pacing
    Crc_Mode crc = Crc_Mode::AUTO;
    std::string link_path;             // when set, a symlink to the slave there (removed at stop)
    std::size_t max_records = 100000;  // oldest records dropped beyond this
    // The device model; none: the hand only stores and answers.
    std::optional<Model_Options> model;
    // Answer only as many SDO requests of an NRT frame as fit into the frame's
    // reply quota; the requests after the first that does not fit are dropped
    // unprocessed and counted in sdo_over_quota.
    bool honour_reply_quota = false;
    // SCHED_FIFO priority of the hand's thread where the system grants it, so
    // that the host's load does not delay the hand (which stands for
    // hardware); 0 leaves the thread at the priority of the thread that
    // starts the hand.
    int realtime_priority = 0;
    // Called on the hand's thread with every answer before it is written;
    // its pieces are written instead, in order, each after its pause (none:
    // the answer is withheld). The fault plans leave an answer it has taken
    // alone. Empty: every answer goes out as built.
    Answer_Filter answer_filter;
    // Called on the hand's thread with one line per event (frames, answers,
    // faults); empty = silent.
    std::function<void(const std::string&)> log;
};

struct Rpdo_Record {
    Clock::time_point at;
    std::vector<std::uint8_t> data;  // the payload's data, trailing padding included
    std::size_t frame_length = 0;
};

struct Sdo_Record {
    Clock::time_point at;
    std::vector<std::uint8_t> request;  // one whole SDO request
};

struct Counters {
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t frames = 0;      // frames that passed the checks
    std::uint64_t bad_frames = 0;  // length, id or payload faults
    std::uint64_t crc_errors = 0;
    std::uint64_t rpdo_frames = 0;
    std::uint64_t tpdo_requests = 0;
    std::uint64_t nrt_frames = 0;
    std::uint64_t other_frames = 0;  // other protocols
    std::uint64_t sdo_requests = 0;
    std::uint64_t sdo_unanswered = 0;  // answers that did not fit into one frame
    std::uint64_t sdo_over_quota = 0;  // requests dropped: their answers were beyond the reply quota
    std::uint64_t silenced = 0;        // frames not answered while the main board restarted
    std::uint64_t tpdo_answers = 0;    // answers written (also faulty ones)
    std::uint64_t nrt_answers = 0;
    std::uint64_t faults_applied = 0;
    std::uint64_t answers_dropped = 0;  // SDO answers withheld by drop_answers
};

class Sim_Hand {
public:
    explicit Sim_Hand(Config config = {});
    ~Sim_Hand();
    Sim_Hand(const Sim_Hand&) = delete;
    Sim_Hand& operator=(const Sim_Hand&) = delete;

    // Opens the pty and starts the thread; throws std::runtime_error on failure.
    void start();
    // Stops the thread and closes the pty (the hub's side then sees the line go).
    void stop();
    bool running() const;
    // The pty slave, e.g. /dev/pts/5 (empty before start).
    std::string slave_path() const;

    // Positions sent in TPDO answers (with a model: the joints' positions,
    // which then stay there at rest).
    void set_positions(const std::array<std::int32_t, JOINTS>& positions);
    void set_position(std::size_t joint, std::int32_t value);
    std::array<std::int32_t, JOINTS> positions() const;
    void set_tpdo_id(std::uint8_t id);

    // The device model; throws std::logic_error when the hand has none.
    Hand_Model& model();
    bool has_model() const { return model_ != nullptr; }

    // Fault injection.
    void set_fault(Fault_Plan plan);
    void clear_fault();
    // The answers to the next `count` SDO requests of one entry are lost on
    // the way back: the request is carried out (a write is stored) and the
    // frame's other answers go out, this one does not. Any thread.
    void drop_answers(std::uint16_t index, std::uint8_t subindex, unsigned count = 1);

    // Dictionary.
    Dictionary& dictionary() { return dictionary_; }
    void install(const Entry& entry) { dictionary_.install(entry); }
    void install(const std::vector<Entry>& entries) { dictionary_.install(entries); }
    std::optional<Entry> get(std::uint16_t index, std::uint8_t subindex) const {
        return dictionary_.get(index, subindex);
    }
    bool set(std::uint16_t index, std::uint8_t subindex, std::uint64_t value) {
        return dictionary_.set(index, subindex, value);
    }

    // Whether start() gave the hand's thread the real-time priority asked for.
    bool realtime_granted() const { return realtime_granted_.load(); }
    // CPU time of the hand's thread so far (0 while it is not running), so
    // that a benchmark running the hand in its own process can leave it out.
    std::chrono::nanoseconds thread_cpu_time() const;

    // What the hand has seen.
    std::vector<Rpdo_Record> rpdo_frames() const;
    // Arrival times of the TPDO requests (kept like the RPDO records).
    std::vector<Clock::time_point> tpdo_request_times() const;
    std::vector<Sdo_Record> sdo_requests() const;
    Counters counters() const;
    void clear_records();

    // Waits until `done` holds for the counters (checked after every frame);
    // false on time-out.
    bool wait_for(const std::function<bool(const Counters&)>& done, std::chrono::milliseconds timeout) const;

    // Bytes written to the hub directly, bypassing the protocol (tests).
    void inject_bytes(const std::vector<std::uint8_t>& bytes);

private:
    void run();
    void handle_bytes();
    // Handles one whole frame; false when it was refused.
    bool handle_frame(const std::uint8_t* frame, std::size_t len);
    bool plausible_frame(const std::uint8_t* frame, std::size_t len) const;
    void answer_tpdo(bool with_crc);
    void answer_nrt(const std::uint8_t* data, std::size_t len, std::uint16_t reply_quota, bool with_crc);
    void tick_model();
    void send_answer(std::vector<std::uint8_t> frame, unsigned kind);
    // Writes what the answer filter made of an answer.
    void send_filtered(const std::vector<Line_Piece>& pieces, unsigned kind);
    void count_answer(unsigned kind);
    void write_all(const std::uint8_t* data, std::size_t len);
    void note(const std::string& line);
    std::optional<Fault_Plan> take_fault(unsigned kind);
    // Whether the answer to a request of this entry is to be dropped (counts it).
    bool take_drop(std::uint16_t index, std::uint8_t subindex);

    Config config_;
    std::atomic<bool> realtime_granted_{false};
    Dictionary dictionary_;
    std::unique_ptr<Hand_Model> model_;  // created with the hand; used on any thread (its own lock)

    mutable std::mutex mutex_;  // guards everything below except the fds and the buffer
    mutable std::condition_variable changed_;
    std::array<std::int32_t, JOINTS> positions_{};
    std::optional<Fault_Plan> fault_;
    struct Answer_Drop {
        std::uint16_t index;
        std::uint8_t subindex;
        unsigned count;
    };
    std::vector<Answer_Drop> drops_;
    std::deque<Rpdo_Record> rpdo_;
    std::deque<Clock::time_point> tpdo_;
    std::deque<Sdo_Record> sdo_;
    Counters counters_;
    std::vector<std::vector<std::uint8_t>> pending_injections_;

    std::string slave_path_;
    int master_fd_ = -1;
    int slave_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::thread thread_;
    bool running_ = false;
    bool stopping_ = false;
    std::vector<std::uint8_t> in_;   // hand thread only
    Clock::time_point line_free_{};  // pacing: when the last byte has left
    Clock::time_point next_tick_{};  // hand thread only: the model's next step
};

// Builds one frame of the link format (padding and CRC included), for tests
// that speak the link without the hub's own code.
std::vector<std::uint8_t> build_frame(std::uint8_t source, std::uint8_t destination, std::uint8_t protocol,
                                      const std::vector<std::uint8_t>& data, std::uint16_t reply_quota, bool crc);
// CRC-16/MODBUS over `len` bytes.
std::uint16_t crc16(const std::uint8_t* data, std::size_t len);

}  // namespace simhand
