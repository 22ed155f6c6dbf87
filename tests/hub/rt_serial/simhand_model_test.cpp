// The simulated hand's device model, driven over its pty as the hub drives it:
// joint states, calibrations, positions (TPDO and SDO), RPDO streaming, the
// main board's serial-number store, diagnostics, faults and the reply quota.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "simhand/hand_entries.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"
#include "simhand_link_client.h"

namespace {

using namespace std::chrono_literals;
using simhand::Calibration;
using simhand::Joint_Entry;
using simhand_test::Link_Client;
namespace je = simhand::joint_entry;
namespace be = simhand::board_entry;

const std::string kDescription = std::string(KELO_SOURCE_DIR) + "/config/kelo_hand.xml";
// A full turn is the largest signed 32-bit value, so angles must stay within 360 degrees either
// way to fit.
constexpr double COUNTS_PER_DEG = 2147483647.0 / 360.0;

// Rounds to the nearest count: 45 degrees is 268435455.875, so 268435456. Tests compare counts
// exactly, so the model has to arrive at the same rounding.
std::int32_t degrees(double d) { return static_cast<std::int32_t>(std::lround(d * COUNTS_PER_DEG)); }
// A joint's entries lie at the same offsets from its own base, so one Joint_Entry serves all
// twenty joints.
std::uint16_t at(std::size_t joint, Joint_Entry e) { return simhand::joint_base(joint) + e.offset; }
float as_float(std::uint64_t raw) { return simhand::float_from_raw(raw); }

// Every test gets its own hand and its own link. The link is declared after the hand, so it is
// destroyed first and closes its end while the hand still exists.
struct Model : ::testing::Test {
    simhand::Sim_Hand hand{config()};
    std::unique_ptr<Link_Client> link;

    static simhand::Config config() {
        simhand::Config c;
        simhand::Model_Options m;
        // Short enough to keep the tests quick, yet long compared with the 2 ms pause between
        // polls, so that a running calibration can be seen.
        m.calibration_time = 150ms;
        c.model = m;
        return c;
    }
    void SetUp() override {
        // The entries go in before the start and the link opens last, on the path of the started
        // hand.
        hand.install(simhand::load_device_description(kDescription));
        hand.start();
        link = std::make_unique<Link_Client>(hand.slave_path());
    }

    std::uint64_t read(std::size_t joint, Joint_Entry e) { return read(at(joint, e), e.subindex); }
    std::uint64_t read(simhand::Board_Entry e) { return read(e.index, e.subindex); }
    std::uint64_t read(std::uint16_t index, std::uint8_t subindex) {
        const auto a = link->read(index, subindex);
        // A failed read marks the test as failed but lets it go on with 0, so look for this
        // message before trusting a later mismatch against 0.
        EXPECT_TRUE(a && a->ok) << std::hex << index << "/" << int(subindex);
        return a ? a->value : 0;
    }
    void write(std::size_t joint, Joint_Entry e, std::uint64_t value) {
        // The width comes from the hand's own dictionary, since the write command depends on it. A
        // failed ASSERT leaves only this helper, and the calling test goes on.
        const auto entry = hand.get(at(joint, e), e.subindex);
        ASSERT_TRUE(entry);
        const auto a = link->write(at(joint, e), e.subindex, entry->size(), value);
        ASSERT_TRUE(a && a->ok) << std::hex << at(joint, e) << "/" << int(e.subindex);
    }
    void write(simhand::Board_Entry e, std::uint64_t value) {
        const auto entry = hand.get(e.index, e.subindex);
        ASSERT_TRUE(entry);
        const auto a = link->write(e.index, e.subindex, entry->size(), value);
        ASSERT_TRUE(a && a->ok) << std::hex << e.index << "/" << int(e.subindex);
    }
    // Polls the entry over the link until it holds `value` (bounded).
    bool reaches(std::size_t joint, Joint_Entry e, std::uint64_t value, std::chrono::milliseconds limit = 10s) {
        // Compares the raw unsigned value. A negative target has to be cast to uint32_t first: -1
        // is read as 0xFFFFFFFF, not as 64 set bits.
        return link
            ->read_until(
                at(joint, e), e.subindex, [&](std::uint64_t v) { return v == value; }, limit)
            .has_value();
    }
    // The cast brings back the sign that the 64-bit raw value does not carry.
    std::int32_t position(std::size_t joint) { return static_cast<std::int32_t>(read(joint, je::POSITION_ACTUAL)); }
};

// Every place the model keeps its state is the shipped description's entry of that name.
TEST(ModelEntries, AreTheDescriptionsEntries) {
    // A bare dictionary is enough here: no hand is started and nothing goes over a link.
    simhand::Dictionary d;
    d.install(simhand::load_device_description(kDescription));
    // The names are compared letter for letter with the description, so its spelling is kept, as
    // in "Postion Up Limit".
    const std::pair<Joint_Entry, const char*> joint[] = {
        {je::FIRMWARE_VERSION, "DRV Firmware Version"},
        {je::MODE_SELECT, "Mode Select"},
        {je::POS_SET_VALUE, "POS Set Value"},
        {je::BUS_VOLTAGE, "BUS Voltage"},
        {je::MCU_TEMPERATURE, "MCU Temperature"},
        {je::SYSTEM_TIME, "System Time"},
        {je::USER_CONFIG_INIT, "User Config Init"},
        {je::MOTOR_CALIBRATION, "Motor Calibration Control"},
        {je::LIMIT_CALIBRATION, "POS Limit Calibration Control"},
        {je::RESET_ERROR, "Reset Error"},
        {je::OPENLOOP_CONTROL, "Openloop Control"},
        {je::DIAGNOSTIC_CONTROL, "RTS Diagnostic Control"},
        {je::SOFT_RESET, "Soft Reset"},
        {je::COGGING_CALIBRATION, "Cogging Calibration Control"},
        {je::SET_ORIGIN, "Set Origin Control"},
        {je::FSM_STATE, "FSM State"},
        {je::MOTOR_CALIBRATED, "Motor Calibrated"},
        {je::LIMIT_CALIBRATED, "POS Limit Calibrated"},
        {je::LIMIT_CALIB_ERROR, "POS Limit Calib Error Code"},
        {je::COGGING_CALIBRATED, "Cogging Calibrated"},
        {je::LIMIT_CALIB_RUNNING, "Limit Calib Running"},
        {je::COGGING_FSM_STATE, "Cogging FSM State"},
        {je::UP_LIMIT, "Postion Up Limit"},
        {je::DOWN_LIMIT, "Position Down Limit"},
        {je::ZERO_OFFSET, "Position Zero Offset"},
        {je::OUTPUT_SPEED_LPF, "Output Speed LPF"},
        {je::ERROR_CODE, "Error Code"},
        {je::CONTROL_WORD, "Control Word"},
        {je::POSITION_ACTUAL, "Position Actual Value"},
        {je::TARGET_POSITION, "Target Position"},
        {je::FOC_IQ, "FOC Iq"},
    };
    for (const auto& [e, name] : joint) {
        // Joints count four to a finger from 0, so 13 is 3 * 4 + 1, the second joint of the fourth
        // finger. A joint in the middle also puts joint_base to the test.
        const auto entry = d.get(at(13, e), e.subindex);  // F4J2
        ASSERT_TRUE(entry) << name;
        EXPECT_EQ(entry->name, std::string("F4J2 ") + name);
    }
    const std::pair<simhand::Board_Entry, const char*> board[] = {
        {be::HANDEDNESS, "Handedness"},
        {be::CONNECTION_BITMAP, "Joints Connection Bitmap"},
        {be::ERROR_BITMAP, "Joints Error Bitmap"},
        {be::DIAGNOSTIC_CONTROL, "RTS Diagnostic Control"},
        {be::FIRMWARE_VERSION, "Firmware Version"},
        {be::SYSTEM_VERSION, "System Version"},
        {be::WRITE_CONTROL, "WriteControl"},
        {be::LAST_ERROR, "LastError"},
        {be::SYSTEM_TIME, "System Time"},
        {be::DC_INPUT_VOLTAGE, "DC Input Voltage"},
        {be::PDO_ENABLE, "PDO Enable"},
        {be::GLOBAL_RPDO_ID, "Global RPDO ID"},
        {be::JOINT_PDO_CYCLE, "Joint PDO Cycle"},
    };
    for (const auto& [e, name] : board) {
        const auto entry = d.get(e.index, e.subindex);
        ASSERT_TRUE(entry) << name;
        // Board entries carry their plain name, without the joint prefix used above.
        EXPECT_EQ(entry->name, name);
    }
}

TEST(ModelTexts, VersionsJointsAndSerialNumbers) {
    EXPECT_EQ(simhand::parse_version("3.2.0-A"), simhand::version_word(3, 2, 0, 'A'));
    // The major number is the lowest byte, then minor and patch, and the letter is the highest: 3,
    // 2, 0 and 'A' (0x41) give 0x41000203. Without a letter the top byte is 0.
    EXPECT_EQ(simhand::parse_version("3.2.0-A"), 0x41000203u);
    EXPECT_EQ(simhand::parse_version("1.1.0"), 0x00000101u);
    // A hexadecimal text is taken as the finished word.
    EXPECT_EQ(simhand::parse_version("0x4C000406"), 0x4C000406u);
    // In turn: a missing part, a dash without a letter, two letters, a number too big for a byte,
    // letters for numbers, and nothing at all.
    for (const char* bad : {"3.2", "3.2.0-", "3.2.0-AB", "256.0.0", "a.b.c", ""})
        EXPECT_FALSE(simhand::parse_version(bad)) << bad;
    EXPECT_EQ(simhand::parse_joint("F1J1"), 0u);
    // (5 - 1) * 4 + (4 - 1) = 19, the last joint. A plain number is taken as the index itself, so
    // 20 is the first one refused below.
    EXPECT_EQ(simhand::parse_joint("F5J4"), 19u);
    EXPECT_EQ(simhand::parse_joint("7"), 7u);
    for (const char* bad : {"F6J1", "F1J5", "20", "x", ""}) EXPECT_FALSE(simhand::parse_joint(bad)) << bad;
    // The 17 characters fill four words of four bytes. The last character goes alone into the
    // fifth word, and the sixth stays zero.
    const auto parts = simhand::serial_number_parts("MRVDKP.250926.001");
    EXPECT_EQ(parts[0], 0x4456524Du);  // "MRVD", the first byte lowest
    EXPECT_EQ(parts[4], 0x31u);        // "1" and zero bytes
    EXPECT_EQ(parts[5], 0u);
}

TEST_F(Model, HealthyHandAtStart) {
    // Twenty set bits, one for each joint.
    EXPECT_EQ(read(be::CONNECTION_BITMAP), 0xFFFFFu);
    EXPECT_EQ(read(be::HANDEDNESS), 1u);
    EXPECT_EQ(read(be::FIRMWARE_VERSION), simhand::version_word(3, 2, 0, 'A'));
    EXPECT_EQ(read(be::SYSTEM_VERSION), simhand::version_word(1, 2, 0));
    std::string sn;
    // Subindexes 1 to 6 hold four characters each, lowest byte first. Zero bytes are padding and
    // are left out of the text.
    for (std::uint8_t k = 1; k <= 6; ++k) {
        const auto part = read(be::SN_INDEX, k);
        for (int b = 0; b < 4; ++b)
            if (const char c = static_cast<char>(part >> (8 * b))) sn += c;
    }
    EXPECT_EQ(sn, "KELOSM.250101.001");
    // Each place reports the type of its own board.
    using simhand::Joint_Type;
    // The first finger starts with CMC1 and CMC2, the others checked here with MCP1 and MCP2. The
    // third and fourth joints are PIP and DIP in both layouts.
    const std::pair<std::size_t, Joint_Type> types[] = {{0, simhand::CMC1},  {1, simhand::CMC2}, {2, simhand::PIP},
                                                        {3, simhand::DIP},   {4, simhand::MCP1}, {5, simhand::MCP2},
                                                        {6, simhand::PIP},   {7, simhand::DIP},  {16, simhand::MCP1},
                                                        {17, simhand::MCP2}, {18, simhand::PIP}, {19, simhand::DIP}};
    for (const auto& [j, type] : types) EXPECT_EQ(read(j, je::JOINT_INFO), static_cast<std::uint64_t>(type)) << j;
    // The first joint, one in between and the last, so that a wrong joint base would show.
    for (std::size_t j : {0u, 7u, 19u}) {
        EXPECT_EQ(read(j, je::FSM_STATE), 1u);
        EXPECT_EQ(read(j, je::FIRMWARE_VERSION), simhand::version_word(6, 4, 0, 'L'));
        EXPECT_EQ(read(j, je::MOTOR_CALIBRATED), 1u);
        EXPECT_EQ(read(j, je::LIMIT_CALIBRATED), 1u);
        EXPECT_EQ(read(j, je::COGGING_CALIBRATED), 1u);
        EXPECT_EQ(static_cast<std::int32_t>(read(j, je::UP_LIMIT)), degrees(45));
        EXPECT_EQ(static_cast<std::int32_t>(read(j, je::DOWN_LIMIT)), degrees(-45));
    }
    // The clocks tick and the readings vary.
    const auto t0 = read(be::SYSTEM_TIME);
    EXPECT_TRUE(
        link->read_until(be::SYSTEM_TIME.index, be::SYSTEM_TIME.subindex, [&](std::uint64_t t) { return t > t0; }));
    // The entry holds the bits of a float. They are decoded for the check against 24 V, while the
    // poll after it only needs the raw bits to change.
    const auto v0 = read(3, je::BUS_VOLTAGE);
    EXPECT_NEAR(as_float(v0), 24.0f, 0.1f);
    EXPECT_TRUE(
        link->read_until(at(3, je::BUS_VOLTAGE), je::BUS_VOLTAGE.subindex, [&](std::uint64_t v) { return v != v0; }));
}

// Writes and the state they lead to, read back after the model's time.
TEST_F(Model, StateTransitions) {
    // `given` prepares joint 4, over the link or directly in the model. Then `value` is written to
    // `entry`, and `check` is polled until it holds `expected`.
    struct Case {
        const char* name;
        std::function<void(Model&)> given;
        Joint_Entry entry;
        std::uint64_t value;
        Joint_Entry check;
        std::uint64_t expected;
    };
    // In FSM_STATE 1 is READY and 2 is RUN, and the error word 0x4 leads to 6. Control word 1
    // enables the joint and 5 disables it.
    const Case cases[] = {
        {"enable", nullptr, je::CONTROL_WORD, 1, je::FSM_STATE, 2},
        {"disable", [](Model& m) { m.write(4, je::CONTROL_WORD, 1); }, je::CONTROL_WORD, 5, je::FSM_STATE, 1},
        {"enable refused with an error word", [](Model& m) { m.hand.model().set_joint_error(4, 0x4); },
         je::CONTROL_WORD, 1, je::FSM_STATE, 6},
        {"reset error clears a clearable word", [](Model& m) { m.hand.model().set_joint_error(4, 0x4 | 0x20000); },
         je::RESET_ERROR, 1, je::ERROR_CODE, 0},
        {"back to READY after the reset", [](Model& m) { m.hand.model().set_joint_error(4, 0x4); }, je::RESET_ERROR, 1,
         je::FSM_STATE, 1},
        {"a fatal bit stays", [](Model& m) { m.hand.model().set_joint_error(4, 0x1 | 0x4); }, je::RESET_ERROR, 1,
         je::ERROR_CODE, 0x1},
        {"soft reset from RUN", [](Model& m) { m.write(4, je::CONTROL_WORD, 1); }, je::SOFT_RESET, 1, je::FSM_STATE, 1},
        {"mode select stored", nullptr, je::MODE_SELECT, 9, je::MODE_SELECT, 9},
        {"enable refused when uncalibrated", [](Model& m) { m.write(4, je::USER_CONFIG_INIT, 30); }, je::CONTROL_WORD,
         1, je::FSM_STATE, 1},
        {"an unresponsive joint keeps its state", [](Model& m) { m.hand.model().set_follows(4, false); },
         je::CONTROL_WORD, 1, je::FSM_STATE, 1},
        {"set origin zeroes the position", [](Model& m) { m.hand.set_position(4, degrees(10)); }, je::SET_ORIGIN, 1,
         je::POSITION_ACTUAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One case clears the calibration and the limits, yet the last one needs the 45 degree
        // limit again, so the restart has to bring them back. Error word, follow switch and
        // position are put back by hand.
        hand.stop();  // a fresh hand for every case
        hand.model().set_joint_error(4, 0);
        hand.model().set_follows(4, true);
        hand.set_position(4, 0);
        hand.start();
        // The old link belongs to the hand before the restart, so a new one is opened on the path
        // given now.
        link = std::make_unique<Link_Client>(hand.slave_path());
        if (c.given) c.given(*this);
        write(4, c.entry, c.value);
        // The model needs time to act on a write, so the result is polled for rather than read
        // once.
        EXPECT_TRUE(reaches(4, c.check, c.expected)) << "last " << read(4, c.check);
    }
    // The origin moved the limits and is the zero offset.
    EXPECT_EQ(static_cast<std::int32_t>(read(4, je::ZERO_OFFSET)), degrees(10));
    EXPECT_EQ(static_cast<std::int32_t>(read(4, je::UP_LIMIT)), degrees(35));
    write(4, je::SET_ORIGIN, 2);  // back to the factory zero
    // With the offset gone, the same place reads as 10 degrees again.
    EXPECT_TRUE(reaches(4, je::POSITION_ACTUAL, static_cast<std::uint32_t>(degrees(10))));
    EXPECT_EQ(read(4, je::ZERO_OFFSET), 0u);
}

TEST_F(Model, CalibrationTimeline) {
    struct Case {
        Calibration kind;
        // `steps` is left empty for the motor calibration, which has no step entry here. The test
        // takes an offset of 0 as the sign for that and skips the step checks.
        Joint_Entry control, flag, error, steps;
        std::uint32_t fault;
        std::uint64_t last_step;
    };
    // The three successful runs come first, so each failing run starts with its flag at 1 and has
    // to clear it. The limit steps end at 14 or, on a fault, 15; the cogging steps end at 11 or
    // 10.
    const Case cases[] = {
        {Calibration::MOTOR, je::MOTOR_CALIBRATION, je::MOTOR_CALIBRATED, je::MOTOR_CALIB_ERROR, {}, 0, 0},
        {Calibration::LIMIT, je::LIMIT_CALIBRATION, je::LIMIT_CALIBRATED, je::LIMIT_CALIB_ERROR,
         je::LIMIT_CALIB_RUNNING, 0, 14},
        {Calibration::COGGING, je::COGGING_CALIBRATION, je::COGGING_CALIBRATED, je::COGGING_CALIB_ERROR,
         je::COGGING_FSM_STATE, 0, 11},
        {Calibration::MOTOR, je::MOTOR_CALIBRATION, je::MOTOR_CALIBRATED, je::MOTOR_CALIB_ERROR, {}, 0x2, 0},
        {Calibration::LIMIT, je::LIMIT_CALIBRATION, je::LIMIT_CALIBRATED, je::LIMIT_CALIB_ERROR,
         je::LIMIT_CALIB_RUNNING, 35, 15},
        {Calibration::COGGING, je::COGGING_CALIBRATION, je::COGGING_CALIBRATED, je::COGGING_CALIB_ERROR,
         je::COGGING_FSM_STATE, 0x4, 10},
    };
    const std::size_t j = 9;             // F3J2
    write(j, je::USER_CONFIG_INIT, 30);  // cleared: uncalibrated, no limits
    // Waits until the clearing has taken effect, so the limits found at the end can only come from
    // the calibration.
    ASSERT_TRUE(reaches(j, je::UP_LIMIT, 0));
    for (const Case& c : cases) {
        // Kind and fault in one number, to tell the two runs of a kind apart in a failure message.
        SCOPED_TRACE(static_cast<int>(c.kind) * 100 + static_cast<int>(c.fault));
        // Set before the run is started. A fault of 0 asks for success.
        hand.model().set_calibration_fault(j, c.kind, c.fault);
        write(j, c.control, 1);
        // State 3 is the running calibration. It lasts about 150 ms, so it has to be caught now,
        // before anything else is read.
        ASSERT_TRUE(reaches(j, je::FSM_STATE, 3, 2s));
        // The flag drops as soon as the run starts, whatever its outcome will be.
        EXPECT_EQ(read(j, c.flag), 0u);
        // The step entry only moves forward while the joint calibrates.
        std::uint64_t step = 0;
        // Reads as fast as the link allows, without the pause of read_until, to see as many steps
        // as it can.
        for (;;) {
            const auto state = link->read(at(j, je::FSM_STATE), je::FSM_STATE.subindex);
            ASSERT_TRUE(state && state->ok);
            if (state->value != 3) break;
            if (c.steps.offset != 0) {
                const auto s = read(j, c.steps);
                // The run can end between the read of the state and this one. The range leaves out
                // the limit calibration's end values 14 and 15 and the values below 2, which are
                // not part of the ordered steps.
                if (s >= 2 && s <= 13) {
                    EXPECT_GE(s, step);
                    step = s;
                }
            }
        }
        EXPECT_EQ(read(j, je::FSM_STATE), 1u);
        EXPECT_EQ(read(j, c.flag), c.fault == 0 ? 1u : 0u);
        EXPECT_EQ(read(j, c.error), c.fault);
        // The control entry goes back to 0 by itself when the run is over, after a failure as
        // well.
        EXPECT_EQ(read(j, c.control), 0u);
        if (c.steps.offset != 0) {
            EXPECT_EQ(read(j, c.steps), c.last_step);
        }
    }
    // The successful limit calibration wrote the limits.
    EXPECT_EQ(static_cast<std::int32_t>(read(j, je::UP_LIMIT)), degrees(45));
    EXPECT_EQ(static_cast<std::int32_t>(read(j, je::DOWN_LIMIT)), degrees(-45));
}

// The factory reset's stages as the panels write them: 0 and 5 are only
// stored, 30 clears the calibration, the limits and the zero, 25 marks the
// factory calibration valid, 1 brings back the user settings, the factory
// zero and the travel limits.
TEST_F(Model, FactoryResetStages) {
    const std::size_t j = 8;  // F3J1
    hand.set_position(j, degrees(10));
    // Moves the zero by 10 degrees and, below, gives a user setting the odd value 99, so that it
    // shows which stage puts back which of them.
    write(j, je::SET_ORIGIN, 1);
    write(j, je::L1_TEMPERATURE, 99);
    struct Case {
        std::uint64_t stage;
        Joint_Entry entry;
        std::int32_t expected;
    };
    // The rows build on each other and run on one joint, so their order matters. Rows with the
    // same stage write it again and look at another entry. The limits come back as 45 and -45, not
    // 35 and -55, because stage 30 has already cleared the offset.
    const Case cases[] = {
        {0, je::L1_TEMPERATURE, 99},  {0, je::ZERO_OFFSET, degrees(10)}, {5, je::L1_TEMPERATURE, 99},
        {5, je::MOTOR_CALIBRATED, 1}, {30, je::MOTOR_CALIBRATED, 0},     {30, je::FACTORY_CALIB_VALID, 0},
        {30, je::UP_LIMIT, 0},        {30, je::ZERO_OFFSET, 0},          {25, je::FACTORY_CALIB_VALID, 1},
        {1, je::L1_TEMPERATURE, 80},  {1, je::UP_LIMIT, degrees(45)},    {1, je::DOWN_LIMIT, degrees(-45)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stage) + " " + std::to_string(c.entry.offset) + "/" +
                     std::to_string(c.entry.subindex));
        write(j, je::USER_CONFIG_INIT, c.stage);
        // Compared as signed numbers, since the down limit is negative.
        EXPECT_TRUE(link->read_until(at(j, c.entry), c.entry.subindex,
                                     [&](std::uint64_t v) { return static_cast<std::int32_t>(v) == c.expected; }))
            << "last " << static_cast<std::int32_t>(read(j, c.entry));
    }
}

TEST_F(Model, RunningJointFollowsItsTargetAtBoundedSpeed) {
    // Slow enough that the move can be watched and timed.
    hand.model().set_speed(90);
    const std::size_t j = 2;
    write(j, je::TARGET_POSITION, static_cast<std::uint32_t>(degrees(20)));  // not running: no move
    write(j, je::CONTROL_WORD, 1);
    ASSERT_TRUE(reaches(j, je::FSM_STATE, 2));
    EXPECT_EQ(position(j), 0);
    EXPECT_EQ(read(j, je::TARGET_POSITION), 0u);  // enabling takes the joint's own position as target

    // Taken before the write, so the measured time cannot come out shorter than the move. 30
    // degrees at 90 a second take 333 ms, and the check below asks for 300 to leave some room.
    const auto started = std::chrono::steady_clock::now();
    write(j, je::TARGET_POSITION, static_cast<std::uint32_t>(degrees(30)));
    // The set value takes the new target at once, while the actual position follows at the set
    // speed.
    EXPECT_EQ(static_cast<std::int32_t>(read(j, je::POS_SET_VALUE)), degrees(30));
    std::int32_t last = 0;
    // Ends only on the exact count, so the model has to land on its target and not just near it.
    // The ASSERT inside keeps a stuck joint from looping for ever.
    while (position(j) != degrees(30)) {
        const std::int32_t p = position(j);
        EXPECT_GE(p, last);
        last = p;
        ASSERT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
    // 30 degrees at 90 degrees/s take a third of a second at least.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // The joint is at rest now, so the cyclic frame and the single read must give the same count.
    const auto tpdo = link->tpdo();
    ASSERT_TRUE(tpdo);
    EXPECT_EQ((*tpdo)[j], position(j));

    // Beyond the limit the target is held at the limit.
    write(j, je::TARGET_POSITION, static_cast<std::uint32_t>(degrees(80)));
    EXPECT_TRUE(reaches(j, je::POSITION_ACTUAL, static_cast<std::uint32_t>(degrees(45))));
}

TEST_F(Model, RpdoPacketsMoveRunningJointsInCyclicModes) {
    // Both joints run and get the same target, so only their mode can explain a difference between
    // them.
    const std::size_t streamed = 5, other = 6;
    for (std::size_t j : {streamed, other}) {
        write(j, je::MODE_SELECT, j == streamed ? 9 : 2);  // RT_FCL streams, POS does not
        write(j, je::CONTROL_WORD, 1);
        ASSERT_TRUE(reaches(j, je::FSM_STATE, 2));
    }
    std::array<std::int32_t, 20> counts{};
    // The second running joint and the stopped first one are given targets too, to show that they
    // ignore them.
    counts[streamed] = counts[other] = degrees(12);
    counts[0] = degrees(5);  // F1J1 is not running

    struct Step {
        const char* name;
        std::uint64_t pdo_enable;
        std::uint8_t id;
        bool moves;
    };
    // The step that moves the joint comes last, since the joint then stays at 12 degrees and the
    // two checks for 0 would no longer hold.
    const Step steps[] = {{"PDO Enable 0", 0, 1, false}, {"another id", 1, 7, false}, {"streamed", 1, 1, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        write(be::PDO_ENABLE, s.pdo_enable);
        // These frames get no answer, so five are sent in a row without waiting.
        for (int i = 0; i < 5; ++i) link->rpdo(s.id, counts);
        // The hand handles frames in order: the reads below come after the packets.
        EXPECT_EQ(static_cast<std::int32_t>(read(streamed, je::POS_SET_VALUE)), s.moves ? degrees(12) : 0);
        if (s.moves) {
            EXPECT_TRUE(reaches(streamed, je::POSITION_ACTUAL, static_cast<std::uint32_t>(degrees(12))));
        }
    }
    // Three steps of five packets. Packets that moved nothing are counted as well.
    EXPECT_EQ(hand.counters().rpdo_frames, 15u);
    const auto tpdo = link->tpdo();
    ASSERT_TRUE(tpdo);
    EXPECT_EQ((*tpdo)[streamed], degrees(12));
    EXPECT_EQ((*tpdo)[other], 0);
    EXPECT_EQ((*tpdo)[0], 0);
}

TEST_F(Model, OpenLoopDragDrifts) {
    const std::size_t j = 11;
    write(j, je::OPENLOOP_CONTROL, 2);  // CCW: toward the up limit
    // One degree is well short of the limit at 45, so the joint is still drifting when the poll
    // ends.
    EXPECT_TRUE(link->read_until(at(j, je::POSITION_ACTUAL), 0,
                                 [](std::uint64_t v) { return static_cast<std::int32_t>(v) > degrees(1); }));
    // Stops the drift before the position is noted. The joint should then stay on the exact count.
    write(j, je::OPENLOOP_CONTROL, 0);
    const auto stopped = read(j, je::POSITION_ACTUAL);
    const auto tpdo = link->tpdo();  // the next step of the model has run when this answer comes
    ASSERT_TRUE(tpdo);
    EXPECT_EQ(read(j, je::POSITION_ACTUAL), stopped);
    write(j, je::OPENLOOP_CONTROL, 1);  // CW: back down
    // Being below the noted count is enough to show that the direction has turned.
    EXPECT_TRUE(link->read_until(at(j, je::POSITION_ACTUAL), 0, [&](std::uint64_t v) {
        return static_cast<std::int32_t>(v) < static_cast<std::int32_t>(stopped);
    }));
}

TEST_F(Model, SerialNumberStore) {
    const auto parts = simhand::serial_number_parts("ABCDEF.240101.042");
    // The new number is only written to the entries here. Storing it takes a separate write to
    // WRITE_CONTROL.
    for (std::uint8_t k = 1; k <= 6; ++k) write({be::SN_INDEX, k}, parts[k - 1]);
    EXPECT_EQ(read(be::LAST_ERROR), 255u);  // no store yet
    for (int store = 1; store <= 6; ++store) {
        SCOPED_TRACE(store);
        // Puts back the value that stands for no store, so the result read below belongs to this
        // store and not to the one before.
        write(be::LAST_ERROR, 255);
        write(be::WRITE_CONTROL, 1);
        EXPECT_EQ(read(be::LAST_ERROR), store <= 5 ? 0u : 12u);  // five stores per power cycle
    }
    for (std::uint8_t k = 1; k <= 6; ++k) EXPECT_EQ(read(be::SN_INDEX, k), parts[k - 1]);
    const auto denied = link->read(be::WRITE_CONTROL.index, be::WRITE_CONTROL.subindex);
    ASSERT_TRUE(denied);
    EXPECT_FALSE(denied->ok);  // write-only

    // The five stores are used up by now, yet the error set here is the one reported: 3, not 12.
    hand.model().set_store_error(3);
    write(be::WRITE_CONTROL, 1);
    EXPECT_EQ(read(be::LAST_ERROR), 3u);

    // The board restarts after a store: it answers nothing for a while.
    hand.model().set_restart_silence(2s);
    write(be::WRITE_CONTROL, 1);
    EXPECT_FALSE(link->exchange(simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_NRT,
                                                     Link_Client::read_request(be::LAST_ERROR.index, 8), 0x100, true),
                                100ms));
    // Any value will do, since this only waits for the board to answer again. Reads lost during
    // the silence are repeated.
    EXPECT_TRUE(link->read_until(be::LAST_ERROR.index, be::LAST_ERROR.subindex, [](std::uint64_t) { return true; }));
    EXPECT_GE(hand.counters().silenced, 1u);
}

TEST_F(Model, DiagnosticsHandshakeAndStatistics) {
    // Lambdas, so that each call reads the entry anew over the link.
    const auto bus_rx = [&] { return read(be::BUS_STATISTICS, 2); };  // B-S RX Frame Per Sec
    const auto joint_rx = [&] { return read(static_cast<std::uint16_t>(simhand::joint_base(0) + 0x1F), 17); };
    // Nothing is counted before the switches are on, though the link is already in use.
    EXPECT_EQ(bus_rx(), 0u);
    for (std::size_t j = 0; j < 4; ++j) write(j, je::DIAGNOSTIC_CONTROL, 1);
    write(be::DIAGNOSTIC_CONTROL, 1);
    // The board answers the 1 written to it with 2. Together with the four joints at 1 that makes
    // 6.
    std::uint64_t sum = read(be::DIAGNOSTIC_CONTROL);
    for (std::size_t j = 0; j < 4; ++j) sum += read(j, je::DIAGNOSTIC_CONTROL);
    EXPECT_EQ(sum, 6u);  // the sum the diagnostics window accepts

    // The statistics count while the switches are on.
    EXPECT_TRUE(link->read_until(be::BUS_STATISTICS, 2, [](std::uint64_t v) { return v > 0; }));
    EXPECT_TRUE(link->read_until(simhand::joint_base(0) + 0x1F, 17, [](std::uint64_t v) { return v > 0; }));
    EXPECT_NEAR(as_float(read(be::FINGER_STATISTICS + 1, 15)), 100.0f, 0.01f);  // S-F1 Real RPDO Freq
    EXPECT_NEAR(as_float(read(be::BUS_STATISTICS, 3)), 1.0f, 0.01f);            // B-S RX Frame OK Rate
    EXPECT_GT(joint_rx(), 0u);

    // From here on the board answers the same write with 1, as if it had not accepted the
    // handshake.
    hand.model().set_diagnostic_answer(1);
    write(be::DIAGNOSTIC_CONTROL, 1);
    EXPECT_EQ(read(be::DIAGNOSTIC_CONTROL), 1u);  // with the joints' 1s the sum is 5: refused
}

TEST_F(Model, Faults) {
    hand.model().set_connected(6, false);  // F2J3
    // Only bit 6 is cleared: 0xFFFFF without 0x40 is 0xFFFBF.
    EXPECT_EQ(read(be::CONNECTION_BITMAP), 0xFFFFFu & ~(1u << 6));
    const auto refused = link->read(at(6, je::FSM_STATE), je::FSM_STATE.subindex);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    // A read of the missing joint is refused with 0xE100 and a write with 0xE000, so the two can
    // be told apart.
    EXPECT_EQ(refused->error, 0xE100);
    const auto write_refused = link->write(at(6, je::CONTROL_WORD), 0, 2, 1);
    ASSERT_TRUE(write_refused);
    EXPECT_EQ(write_refused->error, 0xE000);
    // Asked of the model directly, since the link refuses this joint. The refused enable has not
    // changed its state.
    EXPECT_EQ(hand.model().state(6), 1u);

    // Joint 1 with a fatal word goes to state 7 and sets bit 1 of the error bitmap. The warning on
    // joint 2 goes to a bitmap of its own, as bit 2.
    hand.model().set_joint_error(1, 0x80);  // SLIPPED: fatal
    EXPECT_EQ(read(1, je::ERROR_CODE), 0x80u);
    EXPECT_EQ(read(1, je::FSM_STATE), 7u);
    EXPECT_EQ(read(be::ERROR_BITMAP), 1u << 1);
    hand.model().set_joint_error(2, 0x20000);  // ENC2_NOISE: a warning, the joint stays READY
    EXPECT_EQ(read(2, je::FSM_STATE), 1u);
    EXPECT_EQ(read(be::WARNING_BITMAP), 1u << 2);

    hand.model().set_joint_firmware(10, simhand::version_word(6, 3, 0, 'K'));
    EXPECT_EQ(read(10, je::FIRMWARE_VERSION), simhand::version_word(6, 3, 0, 'K'));
    // The neighbour keeps its version, so the setting reaches one joint only.
    EXPECT_EQ(read(11, je::FIRMWARE_VERSION), simhand::version_word(6, 4, 0, 'L'));

    hand.model().set_joint_info(4, simhand::PIP);  // F2J1 holds a PIP board
    EXPECT_EQ(read(4, je::JOINT_INFO), static_cast<std::uint64_t>(simhand::PIP));
    // The same place on the next finger keeps its own type.
    EXPECT_EQ(read(8, je::JOINT_INFO), static_cast<std::uint64_t>(simhand::MCP1));
}

// An answer lost on the way back: the request is carried out, the frame's
// other answers go out, and the next request of the entry is answered.
TEST_F(Model, DroppedAnswers) {
    // The count covers the next two answers for this entry, so the third frame below is answered
    // in full.
    hand.drop_answers(be::LAST_ERROR.index, be::LAST_ERROR.subindex, 2);
    std::vector<std::uint8_t> requests = Link_Client::read_request(be::LAST_ERROR.index, be::LAST_ERROR.subindex);
    const auto other = Link_Client::read_request(be::HANDEDNESS.index, be::HANDEDNESS.subindex);
    // The second request rides in the same frame, to show that only the chosen answer is missing
    // and not the frame.
    requests.insert(requests.end(), other.begin(), other.end());
    for (int k = 0; k < 2; ++k) {
        const auto answers = link->sdo(requests);
        ASSERT_EQ(answers.size(), 1u) << k;
        EXPECT_EQ(Link_Client::decode(answers[0]).value, 1u);  // the handedness
    }
    EXPECT_EQ(link->sdo(requests).size(), 2u);
    EXPECT_EQ(hand.counters().answers_dropped, 2u);

    // A write whose answer is lost is still stored.
    const auto mode = at(3, je::MODE_SELECT);
    // Without a count one answer is dropped, so the read after the write gets through.
    hand.drop_answers(mode, je::MODE_SELECT.subindex);
    const auto entry = hand.get(mode, je::MODE_SELECT.subindex);
    ASSERT_TRUE(entry);
    // Tests that no answer came at all. A refusal would be a value here and would fail the check.
    EXPECT_FALSE(link->write(mode, je::MODE_SELECT.subindex, entry->size(), 9));
    EXPECT_EQ(read(3, je::MODE_SELECT), 9u);
}

TEST(ModelQuota, AnswersOnlyWhatFitsWhenAsked) {
    // The quota counts units of 4 bytes. A fourth answer would make 10 + 4 * 10 = 50 bytes, padded
    // to 64, which is over the 48 of quota 12. A quota of 0x100 allows 1024 bytes, far more than
    // ten answers need, and 0 leaves room for none.
    struct Case {
        bool honour;
        std::uint16_t quota;
        std::size_t answers;
    };
    // Ten 4-byte reads answer 10 bytes each; a quota of 12 (48 bytes) holds
    // a frame of 10 + 3 * 10 bytes, padded to 48.
    for (const Case& c : {Case{false, 12, 10}, Case{true, 12, 3}, Case{true, 0x100, 10}, Case{true, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.honour) + " " + std::to_string(c.quota));
        simhand::Config config;
        // When this is off the quota is ignored, and all ten answers go out even with a quota of
        // 12.
        config.honour_reply_quota = c.honour;
        config.model = simhand::Model_Options{};
        simhand::Sim_Hand hand(config);
        hand.install(simhand::load_device_description(kDescription));
        hand.start();
        Link_Client link(hand.slave_path());
        std::vector<std::uint8_t> requests;
        // All ten requests go into one frame, because the quota limits the answer to one frame.
        for (std::size_t j = 0; j < 10; ++j) {
            const auto r = Link_Client::read_request(at(j, je::POSITION_ACTUAL), 0);
            requests.insert(requests.end(), r.begin(), r.end());
        }
        EXPECT_EQ(link.sdo(requests, c.quota).size(), c.answers);
        // Each request left without an answer is counted: 10 - 3 = 7 for quota 12, and all 10 for
        // quota 0.
        EXPECT_EQ(hand.counters().sdo_over_quota, 10 - c.answers);
    }
}

}  // namespace
