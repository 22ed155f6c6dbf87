/*
 * Checks the logger's threshold filter, line layout, joining of parts, behaviour under many
 * threads and delivery when the process is killed. The fixture points the one shared logger at a
 * string stream and puts the threshold back afterwards, so a test sees just its own lines and
 * leaves no level behind. Captured text is split into lines and matched against patterns or exact
 * strings. The prefix test passes in a fixed time instead of reading the clock, and the pipe test
 * logs from a forked child to real standard output, so neither uses the fixture.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rt_serial/logger.h"

using namespace Kelohub_Core::Utility;

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before a test changes the level, since the logger outlives each fixture.
        saved_ = Logger::instance().threshold();
        Logger::instance().set_output(&out_);
    }
    void TearDown() override {
        // Detach first: out_ is destroyed with the fixture, and the logger must not keep a pointer
        // to it.
        Logger::instance().set_output(nullptr);
        set_log_level(saved_);
    }
    // Splits everything captured since SetUp, so lines from earlier steps of a test stay at the
    // front.
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out_.str());
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    std::ostringstream out_;
    Log_Level saved_{};
};

// Level names are padded to five characters, so the message starts at the same column for each
// level.
const std::regex line_format(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \[(DEBUG|INFO |WARN |ERROR|FATAL)\] .*$)");

}  // namespace

TEST_F(LoggerTest, ThresholdFiltersBeforeFormatting) {
    set_log_level(Log_Level::INFO);
    KELO_LOG(Log_Level::DEBUG, "hidden");
    KELO_LOG(Log_Level::INFO, "shown");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("[INFO ] shown"), std::string::npos);

    set_log_level(Log_Level::DEBUG);
    for (auto level : {Log_Level::DEBUG, Log_Level::INFO, Log_Level::WARN, Log_Level::ERROR, Log_Level::FATAL})
        KELO_LOG(level, "x");
    const auto all = lines();
    // The "shown" line from the first half plus one per level; the new ones start at index 1.
    ASSERT_EQ(all.size(), 6u);
    const char* texts[] = {"DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::regex_match(all[1 + i], line_format)) << all[1 + i];
        EXPECT_NE(all[1 + i].find(std::string("[") + texts[i] + "] x"), std::string::npos) << all[1 + i];
    }
}

TEST_F(LoggerTest, ErrorLinesAtBothThresholds) {
    for (auto threshold : {Log_Level::INFO, Log_Level::DEBUG}) {
        set_log_level(threshold);
        KELO_LOG_ERROR("Error reading data on serial port [", "COM3", "]: [", "gone", "] Bytes transferred:", 7);
    }
    const auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& l : all) {
        EXPECT_TRUE(std::regex_match(l, line_format)) << l;
        EXPECT_NE(l.find("[ERROR] Error reading data on serial port [COM3]: [gone] Bytes transferred:7"),
                  std::string::npos)
            << l;
    }
}

TEST_F(LoggerTest, PartsJoinWithoutSeparators) {
    set_log_level(Log_Level::INFO);
    const std::string name = "COM3";
    const std::uint8_t result = 16;
    KELO_LOG(Log_Level::INFO, "Serial port [", name, "] opened! ", 42, " ", result, " ", 1.5);
    ASSERT_EQ(lines().size(), 1u);
    const std::string l = lines()[0];
    // The first "] " closes the time stamp; skipping its two characters leaves the part that does
    // not depend on the clock. The uint8_t must print as the number 16, not as a character.
    EXPECT_EQ(l.substr(l.find("] ", 1) + 2), "[INFO ] Serial port [COM3] opened! 42 16 1.5");
}

TEST(LoggerFormat, PrefixUsesLocalTimeAndThreeDigitMilliseconds) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 15;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 7;
    // Lets mktime work out daylight saving, so the local hour stays 9 in whatever zone the test
    // runs.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    const auto when = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(5);
    EXPECT_EQ(Logger::prefix(Log_Level::INFO, when), "[09:05:07.005] [INFO ] ");
    // 5 + 994 = 999 ms, the last value before the second would roll over.
    EXPECT_EQ(Logger::prefix(Log_Level::WARN, when + std::chrono::milliseconds(994)), "[09:05:07.999] [WARN ] ");
    EXPECT_EQ(Logger::level_to_string(Log_Level::ERROR), "ERROR");
}

TEST_F(LoggerTest, LinesOfManyThreadsNeverMix) {
    set_log_level(Log_Level::INFO);
    constexpr int threads = 8;
    constexpr int per_thread = 400;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                KELO_LOG(Log_Level::INFO, "thread ", t, " line ", i, " ", std::string(40, static_cast<char>('a' + t)));
        });
    // Join before reading: lines() takes the stream's text without a lock.
    for (auto& th : pool) th.join();
    const auto all = lines();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
    // One captured letter and 39 repeats make the 40 characters written; a line broken into by
    // another thread would not match.
    const std::regex one(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \[INFO \] thread (\d) line (\d+) ([a-h])\3{39}$)");
    for (const auto& l : all) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, one)) << l;
        // The letter must belong to the thread number on the same line: thread 3 writes 'd'.
        EXPECT_EQ(m[3].str()[0], static_cast<char>('a' + std::stoi(m[1].str())));
    }
}

// A line has left the process when the call returns: a killed hub whose
// output is a pipe loses nothing.
TEST(LoggerFlush, LineReachesAPipeBeforeTheProcessIsKilled) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        KELO_LOG(Log_Level::INFO, "Serial port [", "COM9", "] opened!");
        // SIGKILL cannot be caught, so no exit handler or stream destructor gets to flush what is
        // still buffered.
        raise(SIGKILL);
        _exit(0);
    }
    // While the parent holds a write end, read never reports end of file and the loop below would
    // hang.
    close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(got.find("[INFO ] Serial port [COM9] opened!\n"), std::string::npos) << got;
}
