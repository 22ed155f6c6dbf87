// The hand model: five fingers of four joints with their start values,
// field updates by name, resets that keep the joint info and the encoder 2
// feedback, and the construction errors.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "driver/hand.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "od_test_support.h"

namespace {

// GoogleTest builds a new fixture object for each test, so logger, object dictionary and client
// are never carried over from one test to the next.
struct HandTest : ::testing::Test {
    std::shared_ptr<od_test::RecordingLogger> log = std::make_shared<od_test::RecordingLogger>();
    std::shared_ptr<ObjectDictionary> od = std::make_shared<ObjectDictionary>();
    std::shared_ptr<SocketClient> client;

    void SetUp() override {
        // The global config outlives the fixture, so every SetUp installs the recorder that
        // belongs to the current test.
        global_config().update_global_logger(log);
        auto config = std::make_shared<UserConfig>(log, std::string());
        // The settings are given as inline YAML text, so the tests need no config file. They are
        // loaded before the client is built from this config.
        config->load_from_yaml(
            "comm:\n  local_host: 127.0.0.1\n  remote_host: 127.0.0.1\n  ctrl_port: 1\n  sdo_remote_port: 1\n"
            "  pdo_remote_port: 1\n  sdo_local_port: 1\n  pdo_local_port: 1\n  rpdo_id_csp: 1\n  tpdo_id_csp: 0\n"
            "user:\n  device_name: hand\n  device_port: ''\n  window_enabled: true\n  tcp_echo: false\n"
            "  sdo_echo: false\n  pdo_echo: false\n  udp_echo: false\n  first_qt: false\n  debug_mode: true\n");
        client = std::make_shared<SocketClient>(config, log);
    }
};

TEST_F(HandTest, BuildsFiveFingersOfFourNamedJoints) {
    Hand hand(od, client);
    EXPECT_EQ(hand.dev_name(), "hand");
    EXPECT_EQ(hand.spinal_system_time, 0);
    for (int f = 1; f <= 5; ++f) {
        EXPECT_EQ(hand.finger(f).finger_id(), f);
        for (int j = 1; j <= 4; ++j) {
            // Bound by reference, since the check on find_joint below compares addresses: the
            // lookup must return the very joint the finger holds, not an equal copy.
            const auto& joint = hand.finger(f).joint(j);
            EXPECT_EQ(joint.name(), "F" + std::to_string(f) + "J" + std::to_string(j));
            EXPECT_EQ(hand.find_joint(joint.name()), &joint);
        }
    }
    // An unknown name gives a null pointer and no exception, so callers have to test the result.
    EXPECT_EQ(hand.find_joint("F6J1"), nullptr);
    // The optional third argument sets the device name.
    EXPECT_EQ(Hand(od, client, "left").dev_name(), "left");
    EXPECT_EQ(joint_field_names().size(), 34u);
}

TEST_F(HandTest, StartValues) {
    Hand hand(od, client);
    const JointState s = hand.finger(3).joint(2).snapshot();
    EXPECT_EQ(s.connection_status, OdValue(false));
    EXPECT_EQ(s.system_time, OdValue(0));
    EXPECT_EQ(s.actual_voltage, OdValue(0.0));
    // Checks the stored type apart from the value: the voltage must start as a floating-point 0.0,
    // not as an integer zero.
    EXPECT_TRUE(s.actual_voltage->is_float());
    // Fields with no start value hold nothing, which is different from holding 0; readers must
    // check has_value() first.
    EXPECT_FALSE(s.electrical_angle.has_value());
    EXPECT_FALSE(s.velocity_max.has_value());
    EXPECT_FALSE(s.position_up_limit.has_value());
    EXPECT_FALSE(s.firmware_date.has_value());
    // The calibration state is unknown until the hand reports it.
    for (const JointValue* v :
         {&s.factory_calib_valid, &s.calibrate_status, &s.limit_calibration_status, &s.cogging_calibration_status,
          &s.motor_calibrate_error, &s.motor_limit_error, &s.motor_cogging_error})
        EXPECT_FALSE(v->has_value());
}

TEST_F(HandTest, ResetKeepsJointInfoAndEncoder2Feedback) {
    Hand hand(od, client);
    Joint& j = hand.finger(2).joint(4);
    // Each field gets a value that differs from its state after a reset, so that a field the reset
    // skipped would show up below.
    j.general_single_update("connection_status", OdValue(true));
    j.general_single_update("motor_status", OdValue(2));
    j.general_single_update("position_up_limit", OdValue(1000));
    j.general_single_update("velocity_max", OdValue(3.5));
    j.general_single_update("joint_info", OdValue(0x03020104));
    j.general_single_update("encoder2_pos_fdbk", OdValue(12.25));
    hand.reset_fingers();
    // The snapshot is a copy, so it has to be taken after the reset to show its effect.
    const JointState s = j.snapshot();
    EXPECT_FALSE(j.connected());
    // A reset puts back each field's own start value: the status returns to 0 while the limits
    // become empty again.
    EXPECT_EQ(s.motor_status, OdValue(0));
    EXPECT_FALSE(s.position_up_limit.has_value());
    EXPECT_FALSE(s.velocity_max.has_value());
    // These two survive with the values written above, unlike the other fields set in this test.
    EXPECT_EQ(s.joint_info, OdValue(0x03020104));
    EXPECT_EQ(s.encoder2_pos_fdbk, OdValue(12.25));
}

TEST_F(HandTest, UpdateByFieldName) {
    Hand hand(od, client);
    Joint& j = hand.finger(1).joint(1);
    j.general_single_update("motor_temp", OdValue(31.5));
    EXPECT_EQ(j.get("motor_temp"), OdValue(31.5));
    try {
        j.general_single_update("motor_speed", OdValue(1));
        // Reached only if the unknown name was accepted. The try block is used in place of
        // EXPECT_THROW because the message text is checked too.
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Attribute motor_speed not found in Joint");
    }
    EXPECT_THROW(j.get("motor_speed"), std::invalid_argument);
}

TEST_F(HandTest, FingerAdapterTakesJointsOneToFour) {
    Hand hand(od, client);
    FingerAdapter adapter(hand.finger(2));
    // The adapter hands out the finger's own joint, so a change made through it is seen through
    // the hand as well.
    EXPECT_EQ(&adapter.adapt_get_joint(4), &hand.finger(2).joint(4));
    // The two values just outside the valid range 1 to 4.
    for (int bad : {0, 5}) {
        try {
            adapter.adapt_get_joint(bad);
            FAIL() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "joint_id must be between 1 and 4");
        }
    }
}

TEST_F(HandTest, ConstructionErrors) {
    // Runs a construction and returns the text of its std::invalid_argument. FAIL can't be used in
    // a lambda that returns a value, so a construction that doesn't throw yields "(no error)",
    // which then fails the comparison.
    auto message = [&](auto&& build) {
        try {
            build();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(message([&] { Finger(od, client, 0); }), "finger_id must be between 1 and 5");
    EXPECT_EQ(message([&] { Finger(od, client, 6); }), "finger_id must be between 1 and 5");
    EXPECT_EQ(message([&] { Finger(nullptr, client, 1); }), "od is None");
    EXPECT_EQ(message([&] { Hand(od, nullptr); }), "socket_client is None");

    // Cleared so that the counts below cover only the messages logged while the Joint is built.
    log->clear();
    // Unlike Finger and Hand, a Joint built with null pointers doesn't throw: it logs one error
    // for each and still keeps its name.
    Joint lonely(log, nullptr, nullptr, "F1J1");
    EXPECT_EQ(log->count(LogLevel::Error, "od is None"), 1u);
    EXPECT_EQ(log->count(LogLevel::Error, "socket_client is None"), 1u);
    EXPECT_EQ(lonely.name(), "F1J1");
}

// Writer and reader on two threads at once: every read sees one whole
// value, or none right after a reset.
TEST_F(HandTest, FieldsAreSafeAcrossThreads) {
    Hand hand(od, client);
    Joint& j = hand.finger(5).joint(4);
    constexpr int WRITES = 20000;
    // Start gate: the writer spins on it until the reader is about to enter its loop, so the two
    // overlap instead of the writer finishing first.
    std::atomic<bool> reading{false};
    std::thread writer([&] {
        while (!reading) std::this_thread::yield();  // both run together from here
        for (int i = 0; i < WRITES; ++i) {
            j.general_single_update("motor_position", OdValue(i));
            // Resets follow the writes of 0, 1000 and so on up to 19000. The last write, 19999,
            // has none after it, so the final check can expect that value.
            if (i % 1000 == 0) j.reset_joint();
        }
    });
    int reads = 0, bad = 0;
    // Starts below every written value, so the first one read is accepted.
    std::int64_t last = -1;
    reading = true;
    for (; reads < WRITES; ++reads) {
        const auto v = j.get("motor_position");
        // A reset puts back the start value 0 until the next write, so only
        // the other values must rise.
        if (!v || *v == OdValue(0)) continue;
        // The type test comes first so that as_int() is called only on an integer. Reading the
        // same value twice is fine; only a drop below the last one counts as bad.
        if (!v->is_integer() || v->as_int() < 0 || v->as_int() >= WRITES || v->as_int() < last) ++bad;
        if (v->is_integer()) last = v->as_int();
    }
    // The writer must have ended before the final value is checked, and before the locals it
    // captured by reference go away.
    writer.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(j.get("motor_position"), OdValue(WRITES - 1));
}

}  // namespace
