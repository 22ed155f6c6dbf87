/*
 * Simulates a hand at the far end of a serial line, using a pseudo-terminal whose slave side the
 * hub opens. One worker thread, started by start and joined by stop, loops in run: it ticks the
 * optional device model, writes injected bytes, and collects input in in_ until handle_bytes can
 * cut out whole frames. handle_frame checks and counts a frame, then answers through answer_tpdo
 * or answer_nrt, whose frames pass through send_answer, where faults or a filter may alter them,
 * to write_all. Other threads meet the worker at mutex_, which guards counters, records and fault
 * plans, and at changed_, which signals new counts and stopping.
 */
#include "simhand/sim_hand.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/crc.hpp>

namespace simhand {

namespace {

// Indexed by the two-bit field in bits 5 and 6 of the payload flags, so four entries cover every
// possible index.
constexpr std::size_t TIMESTAMP_SIZE[4] = {0, 4, 4, 8};
// 1014 bytes. With the two-byte payload header this is the 1016 that build_frame accepts at most,
// so a full answer does not make it throw.
constexpr std::size_t MAX_NRT_DATA = 1024 - 8 - 2;  // payload area minus the payload header

// Reads errno, so it has to run before any other call that could change it.
std::runtime_error sys_error(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Writes at most max bytes as hex pairs, high digit first, and marks a cut with dots, which keeps
// log lines short for long frames.
std::string hex(const std::uint8_t* data, std::size_t len, std::size_t max = 24) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < len && i < max; ++i) {
        if (i) s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 0xF];
    }
    if (len > max) s += " ...";
    return s;
}

// Request lengths by base command (the command with its extension bits
// removed); 0 = not a request this hand knows.
std::size_t request_length(std::uint8_t base, std::size_t e) {
    // Each length is one command byte, two index bytes, one subindex byte and e extension bytes,
    // followed by the value for a write. A two-byte write with one extension byte is 6 + 1 = 7
    // bytes.
    switch (base) {
        case 0x30: return 4 + e;   // read
        case 0x20: return 5 + e;   // write 1 byte
        case 0x22: return 6 + e;   // write 2 bytes
        case 0x24: return 8 + e;   // write 4 bytes
        case 0x26: return 12 + e;  // write 8 bytes
        default: return 0;
    }
}

// Number of value bytes in a write request. It has to agree with request_length, which counts the
// same bytes on top of its 4 + e; answer_nrt reads the value at that offset.
std::size_t write_size(std::uint8_t base) {
    switch (base) {
        case 0x20: return 1;
        case 0x22: return 2;
        case 0x24: return 4;
        case 0x26: return 8;
        default: return 0;
    }
}

}  // namespace

// Reflected CRC-16 with start value 0xFFFF and no final XOR. Frames store the result high byte
// first, and the two bytes that hold it are left out of the sum.
std::uint16_t crc16(const std::uint8_t* data, std::size_t len) {
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0x0000, true, true> crc;
    crc.process_bytes(data, len);
    return crc.checksum();
}

// Builds a whole frame, zero-padded to a multiple of 16 bytes. The padding is not marked anywhere,
// so a receiver sees it as part of the data.
std::vector<std::uint8_t> build_frame(std::uint8_t source, std::uint8_t destination, std::uint8_t protocol,
                                      const std::vector<std::uint8_t>& data, std::uint16_t reply_quota, bool crc) {
    const std::size_t unpadded = 2 + data.size();
    // 1016 plus 8 bytes of frame is 1024, the longest frame that the six-bit length field can
    // express.
    if (unpadded > 1016) throw std::length_error("frame data too long");
    // Rounds up to whole 16-byte blocks. Six data bytes give (8 + 8 + 15) / 16 = 1 block; seven
    // give 32 / 16 = 2 blocks.
    const std::size_t len = ((unpadded + 8 + 15) / 16) * 16;
    std::vector<std::uint8_t> f(len, 0);
    f[0] = 0xAA;
    f[1] = 0x55;
    f[2] = source;
    f[3] = destination;
    // The top six bits hold the block count less one, the low ten the reply quota. A 32-byte frame
    // with quota 0 gives 0x0400, so byte 4 is 0x04, which handle_bytes turns back into (0x04 >> 2)
    // + 1 = 2 blocks.
    const auto word = static_cast<std::uint16_t>(((len / 16 - 1) << 10) | (reply_quota & 0x3FF));
    f[4] = static_cast<std::uint8_t>(word >> 8);
    f[5] = static_cast<std::uint8_t>(word);
    f[6] = protocol;
    f[7] = 0;
    std::copy(data.begin(), data.end(), f.begin() + 8);
    // Without a CRC the last two bytes stay zero, which is what Crc_Mode::AUTO accepts as a frame
    // sent without one.
    if (crc) {
        const std::uint16_t sum = crc16(f.data(), len - 2);
        f[len - 2] = static_cast<std::uint8_t>(sum >> 8);
        f[len - 1] = static_cast<std::uint8_t>(sum);
    }
    return f;
}

Sim_Hand::Sim_Hand(Config config) : config_(std::move(config)) {
    // The model works on this hand's own dictionary_. Without a configured model, model_ stays
    // null, and the code below tests it before each use.
    if (config_.model) model_ = std::make_unique<Hand_Model>(dictionary_, *config_.model);
}

Hand_Model& Sim_Hand::model() {
    if (!model_) throw std::logic_error("the simulated hand runs without a device model");
    return *model_;
}

// The worker uses this object's members, so it has to be joined before they are destroyed.
Sim_Hand::~Sim_Hand() { stop(); }

// Does nothing when already running. A stopped hand can be started again: input and stop flag are
// reset here, while counters and records carry on.
void Sim_Hand::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0) throw sys_error("posix_openpt");
    auto fail = [this](const std::string& what) {
        // The error text is built first because the close calls below may change errno. The lambda
        // returns the exception instead of throwing it, so each call site reads as a throw.
        auto err = sys_error(what);
        if (slave_fd_ >= 0) ::close(slave_fd_);
        ::close(master_fd_);
        master_fd_ = slave_fd_ = -1;
        return err;
    };
    if (::grantpt(master_fd_) != 0) throw fail("grantpt");
    if (::unlockpt(master_fd_) != 0) throw fail("unlockpt");
    char name[128] = {};
    if (::ptsname_r(master_fd_, name, sizeof name) != 0) throw fail("ptsname_r");
    // Keep a slave descriptor open for the hand's whole life: the line stays up
    // while the hub closes and reopens it, and its raw settings hold from the
    // first byte.
    slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ < 0) throw fail(std::string("open ") + name);
    termios tio{};
    if (::tcgetattr(slave_fd_, &tio) != 0) throw fail("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(slave_fd_, TCSANOW, &tio) != 0) throw fail("tcsetattr");
    // The master has to be non-blocking: write_all relies on EAGAIN to notice a stop while the hub
    // is not reading.
    const int flags = ::fcntl(master_fd_, F_GETFL);
    if (flags < 0 || ::fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK) != 0) throw fail("fcntl");
    // Non-blocking too, since run drains the pipe by reading until a read fails; a blocking pipe
    // would hang it there.
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw fail("pipe2");
    slave_path_ = name;
    if (!config_.link_path.empty()) {
        struct stat st {};
        // lstat looks at the link itself, so a link left behind whose terminal is gone is still
        // found and replaced. stat would follow it and fail.
        if (::lstat(config_.link_path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                // No call has failed here, so errno is set by hand for the message that fail
                // builds.
                errno = EEXIST;
                ::close(wake_pipe_[0]);
                ::close(wake_pipe_[1]);
                wake_pipe_[0] = wake_pipe_[1] = -1;
                throw fail("link " + config_.link_path + " exists and is no symlink");
            }
            ::unlink(config_.link_path.c_str());
        }
        if (::symlink(name, config_.link_path.c_str()) != 0) {
            ::close(wake_pipe_[0]);
            ::close(wake_pipe_[1]);
            wake_pipe_[0] = wake_pipe_[1] = -1;
            throw fail("symlink " + config_.link_path);
        }
    }
    in_.clear();
    // Reset before the thread exists, so no tick can run on a half-reset model. The first tick is
    // due at once.
    if (model_) {
        model_->reset(Clock::now());
        next_tick_ = Clock::now();
    }
    stopping_ = false;
    running_ = true;
    // The worker may start while mutex_ is still held here; it then waits at its first lock until
    // start returns.
    thread_ = std::thread(&Sim_Hand::run, this);
    realtime_granted_ = false;
    if (config_.realtime_priority > 0) {
        sched_param param{};
        param.sched_priority = config_.realtime_priority;
        // A refused priority is not an error: the hand runs on with normal scheduling and
        // realtime_granted_ stays false.
        realtime_granted_ = ::pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param) == 0;
    }
}

// CPU time used by the worker, without the time it sleeps in poll. Zero when the hand is not
// running or the clock cannot be read.
std::chrono::nanoseconds Sim_Hand::thread_cpu_time() const {
    if (!running_) return std::chrono::nanoseconds(0);
    clockid_t clock{};
    timespec t{};
    if (::pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &t) != 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The order matters: set the flag, wake the worker from whatever it waits on, join it, and only
// then close the descriptors it uses.
void Sim_Hand::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        stopping_ = true;
    }
    // Ends a delay or pause in progress in send_answer or send_filtered. The byte written to the
    // pipe below ends a poll in run.
    changed_.notify_all();
    const char c = 's';
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
    // Joined without holding mutex_, because the worker takes that lock on its way out and would
    // otherwise never finish.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(master_fd_);
    ::close(slave_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    master_fd_ = slave_fd_ = wake_pipe_[0] = wake_pipe_[1] = -1;
    if (!config_.link_path.empty()) {
        struct stat st {};
        // Removes the path only while it is still a symlink, so a regular file put there in the
        // meantime survives.
        if (::lstat(config_.link_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(config_.link_path.c_str());
    }
    running_ = false;
}

bool Sim_Hand::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::string Sim_Hand::slave_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slave_path_;
}

void Sim_Hand::set_positions(const std::array<std::int32_t, JOINTS>& positions) {
    // With a model the positions live there and positions_ is not used; positions() makes the same
    // choice.
    if (model_) {
        for (std::size_t j = 0; j < JOINTS; ++j) model_->set_position(j, positions[j]);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    positions_ = positions;
}

void Sim_Hand::set_position(std::size_t joint, std::int32_t value) {
    if (model_) {
        model_->set_position(joint, value);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a model, a joint out of range is ignored.
    if (joint < JOINTS) positions_[joint] = value;
}

std::array<std::int32_t, JOINTS> Sim_Hand::positions() const {
    if (model_) return model_->positions();
    std::lock_guard<std::mutex> lock(mutex_);
    return positions_;
}

void Sim_Hand::set_tpdo_id(std::uint8_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.tpdo_id = id;
}

void Sim_Hand::set_fault(Fault_Plan plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A plan of kind NONE clears the current fault. Any other plan replaces it, along with
    // whatever count it had left.
    if (plan.fault == Fault::NONE)
        fault_.reset();
    else
        fault_ = std::move(plan);
}

void Sim_Hand::clear_fault() {
    std::lock_guard<std::mutex> lock(mutex_);
    fault_.reset();
}

std::vector<Rpdo_Record> Sim_Hand::rpdo_frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, oldest first, because the worker may add or drop records as soon as the lock
    // is released.
    return {rpdo_.begin(), rpdo_.end()};
}

std::vector<Clock::time_point> Sim_Hand::tpdo_request_times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {tpdo_.begin(), tpdo_.end()};
}

std::vector<Sdo_Record> Sim_Hand::sdo_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {sdo_.begin(), sdo_.end()};
}

Counters Sim_Hand::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

void Sim_Hand::clear_records() {
    // Empties the record lists but not the counters, so a wait on counts has to compare with a
    // value taken earlier.
    std::lock_guard<std::mutex> lock(mutex_);
    rpdo_.clear();
    tpdo_.clear();
    sdo_.clear();
}

// Returns whether the condition held in the end, also after a timeout. The callback runs with
// mutex_ held, so it must not call a method here that takes the lock; counters() inside it would
// deadlock.
bool Sim_Hand::wait_for(const std::function<bool(const Counters&)>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(counters_); });
}

// Queues the bytes for the worker instead of writing them here, so they cannot land in the middle
// of an answer. When the hand is not running they are dropped.
void Sim_Hand::inject_bytes(const std::vector<std::uint8_t>& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        pending_injections_.push_back(bytes);
    }
    const char c = 'i';
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
}

// Called without mutex_ held, so the log callback may use the locking getters. Called from the
// worker it holds up answers while it runs, and it must not call stop, which would join its own
// thread.
void Sim_Hand::note(const std::string& line) {
    if (config_.log) config_.log(line);
}

void Sim_Hand::run() {
    std::uint8_t chunk[4096];
    for (;;) {
        pollfd fds[2] = {{master_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        int timeout_ms = 100;
        if (model_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick_ - Clock::now());
            // An overdue tick gives 0, a distant one at most 100. Fractions are cut: 2.7 ms waits
            // 2 ms, and the remaining 0.7 ms is spent in polls that return at once.
            timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
        }
        const int r = ::poll(fds, 2, timeout_ms);
        if (model_ && Clock::now() >= next_tick_) tick_model();
        std::vector<std::vector<std::uint8_t>> injections;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            // Taken out under the lock and written after it, because write_all locks mutex_
            // itself.
            injections.swap(pending_injections_);
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) {
            char drain[64];
            // The wake bytes carry no information of their own; stopping_ and pending_injections_
            // do. One drain therefore covers several wake-ups.
            while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
            }
        }
        for (const auto& bytes : injections) write_all(bytes.data(), bytes.size());
        if (!injections.empty()) changed_.notify_all();
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master_fd_, chunk, sizeof chunk);
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    counters_.bytes_in += static_cast<std::uint64_t>(n);
                }
                // A read may end anywhere in a frame, so bytes gather in in_ and handle_bytes
                // leaves an unfinished tail there.
                in_.insert(in_.end(), chunk, chunk + n);
                handle_bytes();
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // A hang-up makes poll return at once every time; the short sleep keeps the loop from
            // using a whole core.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// Copies the counters under the lock and ticks the model outside it, so the model's work does not
// hold up other threads. Requests beyond the quota count as unanswered for the model.
void Sim_Hand::tick_model() {
    Hand_Model::Link_Counts link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        link.frames_in = counters_.frames;
        link.bad_frames = counters_.bad_frames;
        link.crc_errors = counters_.crc_errors;
        link.bytes_in = counters_.bytes_in;
        link.bytes_out = counters_.bytes_out;
        link.answers = counters_.tpdo_answers + counters_.nrt_answers;
        link.rpdo = counters_.rpdo_frames;
        link.tpdo = counters_.tpdo_requests;
        link.sdo_requests = counters_.sdo_requests;
        link.sdo_unanswered = counters_.sdo_unanswered + counters_.sdo_over_quota;
    }
    const Clock::time_point now = Clock::now();
    model_->tick(now, link);
    // Counted from now, not from the missed due time, so a late tick is followed by a normal
    // period and not by a burst.
    next_tick_ = now + model_->tick_period();
}

// A silent check that counts and logs nothing, used to decide whether a later frame start is real.
// The caller ensures that len bytes are present.
bool Sim_Hand::plausible_frame(const std::uint8_t* frame, std::size_t len) const {
    if (frame[2] != HUB_ID || frame[3] != HAND_ID) return false;
    const std::uint16_t stored = static_cast<std::uint16_t>((frame[len - 2] << 8) | frame[len - 1]);
    switch (config_.crc) {
        case Crc_Mode::ON: return stored == crc16(frame, len - 2);
        // With CRC checking off, the two ids alone decide.
        case Crc_Mode::OFF: return true;
        case Crc_Mode::AUTO: return stored == 0 || stored == crc16(frame, len - 2);
    }
    return false;
}

// Cuts in_ into frames. It stops when the rest is too short to judge, and keeps that rest for the
// next read.
void Sim_Hand::handle_bytes() {
    auto frame_length = [this](std::size_t at) { return (static_cast<std::size_t>(in_[at + 4] >> 2) + 1) * 16; };
    auto is_sync = [this](std::size_t at) { return in_[at] == 0xAA && in_[at + 1] == 0x55; };
    std::size_t pos = 0;
    for (;;) {
        while (in_.size() - pos >= 2 && !is_sync(pos)) ++pos;
        // The length sits in byte 4, so a shorter rest cannot be measured yet. A lone 0xAA at the
        // end is kept as well, since its 0x55 may still come.
        if (in_.size() - pos < 6) break;
        const std::size_t len = frame_length(pos);
        if (in_.size() - pos < len) {
            // Incomplete. A sender that gave up in the middle of a frame (a
            // cancelled write) leaves its start behind: when a whole, plausible
            // frame follows further on, the start was a truncated frame.
            std::size_t next = pos + 1;
            // Example: 10 bytes of a 32-byte frame followed by a whole 16-byte frame make 26
            // bytes, too few for the first. The scan finds the second start at offset 10, and the
            // first ten bytes are dropped as one bad frame.
            for (; next + 6 <= in_.size(); ++next) {
                if (!is_sync(next)) continue;
                const std::size_t n = frame_length(next);
                if (in_.size() - next >= n && plausible_frame(in_.data() + next, n)) break;
            }
            if (next + 6 > in_.size()) break;  // wait for more bytes
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++counters_.bad_frames;
            }
            note("frame dropped: truncated");
            pos = next;
            continue;
        }
        if (handle_frame(in_.data() + pos, len))
            pos += len;
        else
            pos += 1;  // hunt again inside the refused frame
    }
    // Erased once at the end, since handle_frame works on pointers into in_ during the loop.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// True means the frame is used up, even if it was ignored; false makes handle_bytes search on one
// byte further. Exactly len bytes are present.
bool Sim_Hand::handle_frame(const std::uint8_t* frame, std::size_t len) {
    // The counter is passed as a pointer to member, so one lambda serves both kinds of refusal.
    auto reject = [this](std::uint64_t Counters::*counter, const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++(counters_.*counter);
        }
        changed_.notify_all();
        note("frame dropped: " + why);
        return false;
    };
    if (frame[2] != HUB_ID || frame[3] != HAND_ID) return reject(&Counters::bad_frames, "ids");

    const std::uint16_t stored = static_cast<std::uint16_t>((frame[len - 2] << 8) | frame[len - 1]);
    const bool good = stored == crc16(frame, len - 2);
    // Decides whether the answer carries a CRC. In AUTO the answer follows the request: a matching
    // CRC gets one back, a zero field gets zeros.
    bool with_crc = true;
    switch (config_.crc) {
        case Crc_Mode::ON:
            if (!good) return reject(&Counters::crc_errors, "CRC");
            break;
        case Crc_Mode::OFF: with_crc = false; break;
        case Crc_Mode::AUTO:
            if (!good && stored != 0) return reject(&Counters::crc_errors, "CRC");
            with_crc = good;
            break;
    }

    const std::uint8_t* payload = frame + 6;
    const std::size_t area = len - 8;
    const std::uint8_t protocol = payload[0];
    const std::uint8_t flags = payload[1];
    // Two fixed bytes, two more when bit 7 is set, then the timestamp. Flags 0xE0 give 2 + 2 + 8 =
    // 12, which does not fit the 8-byte area of a 16-byte frame and is refused.
    const std::size_t header = 2 + ((flags & 0x80) ? 2 : 0) + TIMESTAMP_SIZE[(flags >> 5) & 3];
    if (header > area) return reject(&Counters::bad_frames, "payload header longer than the frame");
    const std::uint8_t* data = payload + header;
    // Includes any padding, because the frame does not state where its data ends.
    const std::size_t data_len = area - header;
    const std::uint16_t quota = static_cast<std::uint16_t>(((frame[4] << 8) | frame[5]) & 0x3FF);

    // A silent model swallows the frame before it is recorded or acted on, but the bytes still
    // count as used up.
    if (model_ && model_->silent(Clock::now())) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.frames;
            ++counters_.silenced;
        }
        changed_.notify_all();
        note("frame ignored: the main board restarts");
        return true;
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.frames;
        // A quota of 0 expects no reply and marks data for the hand; any other quota on this
        // protocol is a request for a TPDO.
        if (protocol == PROTOCOL_PDO && quota == 0) {
            ++counters_.rpdo_frames;
            rpdo_.push_back({Clock::now(), std::vector<std::uint8_t>(data, data + data_len), len});
            while (rpdo_.size() > config_.max_records) rpdo_.pop_front();
        } else if (protocol == PROTOCOL_PDO) {
            ++counters_.tpdo_requests;
            tpdo_.push_back(Clock::now());
            while (tpdo_.size() > config_.max_records) tpdo_.pop_front();
        } else if (protocol == PROTOCOL_NRT) {
            ++counters_.nrt_frames;
        } else {
            ++counters_.other_frames;
        }
    }
    // Waiters wake when a frame is counted, before the model has taken it or an answer is sent. A
    // test that needs the effect has to wait on something later, such as the answer counts.
    changed_.notify_all();

    if (protocol == PROTOCOL_PDO && quota == 0) {
        note("RPDO " + std::to_string(len) + " bytes: " + hex(data, data_len));
        if (model_) model_->on_rpdo(data, data_len);
    } else if (protocol == PROTOCOL_PDO) {
        note("TPDO request");
        answer_tpdo(with_crc);
    } else if (protocol == PROTOCOL_NRT) {
        answer_nrt(data, data_len, quota, with_crc);
    } else {
        note("frame of protocol " + hex(&protocol, 1) + " ignored");
    }
    return true;
}

void Sim_Hand::answer_tpdo(bool with_crc) {
    std::vector<std::uint8_t> data(2 + 4 * JOINTS);
    // Fetched before the lock below, because positions() may take mutex_ itself and a std::mutex
    // cannot be locked twice by one thread.
    const std::array<std::int32_t, JOINTS> positions = this->positions();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        data[0] = 0;
        data[1] = config_.tpdo_id;
        for (std::size_t i = 0; i < JOINTS; ++i) {
            // Values go out low byte first: 1000 becomes E8 03 00 00. The unsigned cast keeps the
            // shifts well defined for negative positions, so -1 becomes FF FF FF FF.
            const auto v = static_cast<std::uint32_t>(positions[i]);
            for (std::size_t b = 0; b < 4; ++b) data[2 + 4 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
        }
    }
    send_answer(build_frame(HAND_ID, HUB_ID, PROTOCOL_PDO, data, 0, with_crc), ANSWER_TPDO);
}

// Walks the requests packed into one frame and gathers their answers in a single frame, in the
// same order. One that is malformed or cut off ends the walk, since the start of the next is then
// unknown.
void Sim_Hand::answer_nrt(const std::uint8_t* data, std::size_t len, std::uint16_t reply_quota, bool with_crc) {
    // Room for answers. With the quota honoured the whole answer frame (8 bytes
    // of frame, 2 of payload header, padding to 16) stays within quota * 4 bytes.
    std::size_t room = MAX_NRT_DATA;
    if (config_.honour_reply_quota) {
        // Rounded down to whole blocks: quota 10 allows 40 bytes, so a 32-byte frame with 32 - 10
        // = 22 bytes of answers. Quota 3 allows 12 bytes and leaves no room.
        const std::size_t frame_room = static_cast<std::size_t>(reply_quota) * 4 / 16 * 16;
        room = frame_room >= 16 ? std::min(MAX_NRT_DATA, frame_room - 10) : 0;
    }
    std::vector<std::uint8_t> answers;
    std::size_t requests = 0;
    std::size_t unanswered = 0;
    std::size_t over_quota = 0;
    std::size_t k = 0;
    while (k < len) {
        const std::uint8_t c = data[k];
        if (c == 0 || (c & 0x01) != 0) break;  // padding, or not a request
        // The top three bits carry the number of extension bytes plus one. Command 0x50 gives top
        // 2 and e 1, so base 0x30, a read with one extension byte.
        const unsigned top = c >> 5;
        if (top < 1 || top > 3) break;
        const std::size_t e = top - 1;
        const auto base = static_cast<std::uint8_t>(c - 0x20 * e);
        const std::size_t length = request_length(base, e);
        if (length == 0 || k + length > len) break;
        const std::uint8_t* req = data + k;
        k += length;
        ++requests;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.sdo_requests;
            // Recorded before its fate is known, so requests refused, dropped or beyond the quota
            // appear in the records too.
            sdo_.push_back({Clock::now(), std::vector<std::uint8_t>(req, req + length)});
            while (sdo_.size() > config_.max_records) sdo_.pop_front();
        }
        if (over_quota != 0) {  // the hand stops at the first answer beyond the quota
            ++over_quota;
            continue;
        }

        const auto index = static_cast<std::uint16_t>((req[1] << 8) | req[2]);
        const std::uint8_t subindex = req[3];
        const bool is_read = base == 0x30;
        std::vector<std::uint8_t> answer;
        // Starts a reply with the request's extension count and its address bytes echoed. A
        // one-byte read sent as 0x50 is answered with 0x35 + 0x20 = 0x55.
        auto head = [&](std::uint8_t reply_base) {
            answer.push_back(static_cast<std::uint8_t>(reply_base + 0x20 * e));
            answer.insert(answer.end(), req + 1, req + 4 + e);  // index, subindex, extension bytes
        };
        // Error codes go out as four bytes, high byte first, while values go out low byte first.
        auto error = [&](std::uint8_t reply_base, std::uint16_t code) {
            head(reply_base);
            answer.push_back(0);
            answer.push_back(0);
            answer.push_back(static_cast<std::uint8_t>(code >> 8));
            answer.push_back(static_cast<std::uint8_t>(code));
        };
        const auto entry = dictionary_.get(index, subindex);
        std::ostringstream what;
        what << std::hex << std::uppercase << "0x" << index << "/" << static_cast<int>(subindex);
        // Filled only for an accepted write. The value is stored further down, once its answer is
        // known to fit the quota.
        std::optional<std::uint64_t> write_value;
        // An error word from the device model (a joint it cannot reach), 0 for none.
        const std::uint16_t refused =
            model_ && entry ? model_->access_error(index, subindex, !is_read).value_or(0) : std::uint16_t{0};
        // The checks run in a fixed order and the first that fails picks the error: existence,
        // access, size for a write, then the device's own refusal.
        if (is_read) {
            if (!entry) {
                error(0x33, ERR_INEXISTENCE);
                what << " read: no such entry";
            } else if (!entry->readable) {
                error(0x33, ERR_ACCESS_DENY);
                what << " read: not readable";
            } else if (refused != 0) {
                error(0x33, refused);
                what << " read: refused by the device (0x" << refused << ")";
            } else {
                const std::size_t size = entry->size();
                head(size == 1 ? 0x35 : size == 2 ? 0x37 : size == 4 ? 0x39 : 0x3D);
                for (std::size_t b = 0; b < size; ++b)
                    answer.push_back(static_cast<std::uint8_t>(entry->value >> (8 * b)));
                what << " read = 0x" << entry->value;
            }
        } else {
            const std::size_t size = write_size(base);
            if (!entry) {
                error(0x23, ERR_INEXISTENCE);
                what << " write: no such entry";
            } else if (!entry->writable) {
                error(0x23, ERR_ACCESS_DENY);
                what << " write: not writable";
            } else if (entry->size() != size) {
                // The size has to match the entry exactly; a smaller value is not widened.
                error(0x23, ERR_WDATA_SIZE);
                what << " write: " << std::dec << size << " bytes for a " << to_string(entry->type);
            } else if (refused != 0) {
                error(0x23, refused);
                what << " write: refused by the device (0x" << refused << ")";
            } else {
                std::uint64_t value = 0;
                // Low byte first: the bytes 34 12 give 0x1234.
                for (std::size_t b = 0; b < size; ++b) value |= static_cast<std::uint64_t>(req[4 + e + b]) << (8 * b);
                write_value = value;
                head(0x21);
                what << " write = 0x" << value;
            }
        }
        // Tested before the write is stored, so a write beyond the quota changes nothing. From
        // here on the remaining requests are only recorded and counted.
        if (config_.honour_reply_quota && answers.size() + answer.size() > room) {
            ++over_quota;
            note("SDO " + what.str() + ": beyond the reply quota, dropped");
            continue;
        }
        if (write_value) {
            // The dictionary is updated before after_write runs, so the model finds the new value
            // there.
            dictionary_.set(index, subindex, *write_value);
            if (model_) model_->after_write(index, subindex, *write_value);
        }
        // Comes after the write on purpose: a dropped answer hides a write that did take effect,
        // as a lost reply would.
        if (take_drop(index, subindex)) {
            note("SDO " + what.str() + ": answer dropped");
            continue;
        }
        note("SDO " + what.str());
        // Guards the frame size when the quota is not honoured. An answer that does not fit is
        // counted as unanswered though its write is done, and a shorter one after it may still
        // fit.
        if (answers.size() + answer.size() <= MAX_NRT_DATA)
            answers.insert(answers.end(), answer.begin(), answer.end());
        else
            ++unanswered;
    }
    if (unanswered != 0 || over_quota != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        counters_.sdo_unanswered += unanswered;
        counters_.sdo_over_quota += over_quota;
    }
    note("NRT frame: " + std::to_string(requests) + " request(s)");
    // Sent even when no request was answered; the frame then holds only padding.
    send_answer(build_frame(HAND_ID, HUB_ID, PROTOCOL_NRT, answers, 0, with_crc), ANSWER_NRT);
}

void Sim_Hand::drop_answers(std::uint16_t index, std::uint8_t subindex, unsigned count) {
    // A zero entry must not get into the list: take_drop decrements first, and an unsigned 0 would
    // wrap to a huge count.
    if (count == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    drops_.push_back({index, subindex, count});
}

// Uses up one drop for this object, if there is one. Several entries for the same object are spent
// one after the other, oldest first.
bool Sim_Hand::take_drop(std::uint16_t index, std::uint8_t subindex) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = drops_.begin(); it != drops_.end(); ++it) {
        if (it->index != index || it->subindex != subindex) continue;
        if (--it->count == 0) drops_.erase(it);
        ++counters_.answers_dropped;
        return true;
    }
    return false;
}

// Hands out the active plan if it applies to this kind of answer. Count 2 affects two answers and
// then clears itself; count 0 lasts until the plan is replaced or cleared.
std::optional<Fault_Plan> Sim_Hand::take_fault(unsigned kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fault_ || (fault_->applies_to & kind) == 0) return std::nullopt;
    // Copied before the count may reset fault_, so the caller's plan stays valid.
    Fault_Plan plan = *fault_;
    if (fault_->count != 0 && --fault_->count == 0) fault_.reset();
    ++counters_.faults_applied;
    return plan;
}

// The last step for each answer, run on the worker, so a delay here also holds up input and model
// ticks. A filter takes over completely, and no fault is used up while one is set.
void Sim_Hand::send_answer(std::vector<std::uint8_t> frame, unsigned kind) {
    if (config_.answer_filter) return send_filtered(config_.answer_filter(kind, std::move(frame)), kind);
    const auto fault = take_fault(kind);
    std::size_t send = frame.size();
    if (fault) {
        switch (fault->fault) {
            case Fault::NONE: break;
            case Fault::SILENCE:
                note("fault: answer withheld");
                changed_.notify_all();
                return;
            case Fault::DELAY: {
                note("fault: answer delayed");
                std::unique_lock<std::mutex> lock(mutex_);
                // Waits on changed_ instead of sleeping, so that stop can cut it short; the answer
                // is then neither sent nor counted.
                if (changed_.wait_for(lock, fault->delay, [this] { return stopping_; })) return;
                break;
            }
            case Fault::CORRUPT_CRC:
                note("fault: CRC corrupted");
                // Both masks are non-zero, so both bytes change whatever they held. A frame
                // without a CRC ends in FF 5A instead of zeros.
                frame[frame.size() - 2] ^= 0xFF;
                frame[frame.size() - 1] ^= 0x5A;
                break;
            case Fault::GARBAGE:
                note("fault: garbage before the answer");
                write_all(fault->garbage.data(), fault->garbage.size());
                break;
            case Fault::TRUNCATE:
                note("fault: answer truncated");
                // A truncate_to of 0 means half the frame; a larger value is capped at the frame's
                // length.
                send = fault->truncate_to != 0 ? std::min(fault->truncate_to, frame.size()) : frame.size() / 2;
                break;
            case Fault::FALSE_START: note("fault: false frame start after the answer"); break;
            case Fault::DUPLICATE:
                note("fault: answer sent twice");
                // The first copy; the common write below sends the second, and the pair counts as
                // one answer.
                write_all(frame.data(), frame.size());
                break;
            case Fault::PAUSE: {
                // A live answer that the line holds back in the middle.
                note("fault: answer paused");
                const std::size_t first =
                    fault->truncate_to != 0 ? std::min(fault->truncate_to, frame.size()) : frame.size() / 2;
                write_all(frame.data(), first);
                std::unique_lock<std::mutex> lock(mutex_);
                if (changed_.wait_for(lock, fault->delay, [this] { return stopping_; })) return;
                // write_all takes mutex_ itself, so the lock has to go before the second part is
                // sent.
                lock.unlock();
                write_all(frame.data() + first, frame.size() - first);
                // Both parts are out, so the common write below gets length 0 and returns at once,
                // while the answer is still counted.
                send = 0;
                break;
            }
        }
    }
    write_all(frame.data(), send);
    if (fault && fault->fault == Fault::FALSE_START) write_all(fault->false_start.data(), fault->false_start.size());
    count_answer(kind);
}

// An answer is out on the line: counted, and whoever waits on the counts woken.
void Sim_Hand::count_answer(unsigned kind) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kind == ANSWER_TPDO)
            ++counters_.tpdo_answers;
        else
            ++counters_.nrt_answers;
    }
    changed_.notify_all();
}

// Sends the filter's pieces in order, each after its own pause, and counts them together as one
// answer. A stop during a pause drops the rest uncounted.
void Sim_Hand::send_filtered(const std::vector<Line_Piece>& pieces, unsigned kind) {
    for (const Line_Piece& piece : pieces) {
        if (piece.pause.count() > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, piece.pause, [this] { return stopping_; })) return;
        }
        write_all(piece.bytes.data(), piece.bytes.size());
    }
    if (pieces.empty()) {
        note("answer withheld by the filter");
        return;
    }
    count_answer(kind);
}

// Writes the bytes at the pace of the configured baud rate, or at once when that is 0. It runs on
// the worker only and must be called without mutex_ held.
void Sim_Hand::write_all(const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    using namespace std::chrono;
    const unsigned baud = config_.baud;
    // Ten bit times per byte: a start bit, eight data bits and a stop bit. At 1,000,000 baud that
    // is 10,000 ns, which makes chunks of 10 bytes.
    const nanoseconds byte_time = baud ? nanoseconds(10'000'000'000LL / baud) : nanoseconds(0);
    std::size_t chunk = len;
    Clock::time_point start = Clock::now();
    if (baud) {
        // Release the bytes as the line would clock them out, in chunks of about 100 us.
        chunk = std::max<std::size_t>(1, static_cast<std::size_t>(microseconds(100) / byte_time));
        // Starts no earlier than the end of the previous write, so two writes in a row do not
        // overlap on the simulated line.
        start = std::max(start, line_free_);
    }
    std::size_t done = 0;
    while (done < len) {
        const std::size_t n = std::min(chunk, len - done);
        // Sleeps until an absolute time counted from start, so late wake-ups do not add up over a
        // long frame.
        if (baud) std::this_thread::sleep_until(start + byte_time * static_cast<long>(done + n));
        std::size_t written = 0;
        while (written < n) {
            const ssize_t w = ::write(master_fd_, data + done + written, n - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
                continue;
            }
            // Any other error abandons the rest of the bytes. A full buffer or a signal leads to
            // another try.
            if (w < 0 && errno != EAGAIN && errno != EINTR) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Lets stop finish even if the hub no longer reads; the 50 ms limit on the poll
                // below bounds how long that takes to notice.
                if (stopping_) return;
            }
            pollfd p{master_fd_, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            counters_.bytes_out += n;
        }
        done += n;
    }
    if (baud) line_free_ = start + byte_time * static_cast<long>(len);
}

}  // namespace simhand
