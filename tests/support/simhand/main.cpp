// kelo-simhand: the simulated hand on a pseudo-terminal.
//
// What it prints: the pty and link lines at the start; then, unless --quiet,
// a line per event worth telling (the faults it was started with, the first
// time each kind of link fault hits an answer, SIGUSR1's silence and its
// end) and a summary of the traffic every --summary seconds while frames
// come (one line when they stop). The trace of every frame and SDO request
// (many thousand lines a second with the HMI connected) only with --trace.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <time.h>

#include "simhand/demo.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"

namespace {

// Printed on stdout by --help and on stderr by bad(). An option also needs a branch in main's loop
// and, if it makes the hand faulty, its name in kFaultOptions; otherwise the start line leaves it
// out.
const char* const usage_text =
    "usage: kelo-simhand [options]\n"
    "  --link PATH        symlink to the pty slave at PATH (removed at exit)\n"
    "  --quiet            print only the pty and link lines\n"
    "  --trace            print a line per frame and SDO request (a connected HMI makes\n"
    "                     thousands a second)\n"
    "  --summary S        a summary of the traffic every S seconds while frames come\n"
    "                     (default 10; 0: none)\n"
    "  --demo             run a short demo of the hub's serial driver against the hand, then exit\n"
    "  --tpdo-id N        TPDO id byte of the answers (default 0)\n"
    "  --baud N           pace output at N baud, 10 bits per byte (default 0: no pacing)\n"
    "  --crc on|off|auto  CRC of received and sent frames (default auto)\n"
    "  --position J=V     position of joint J (0..19) in TPDO answers\n"
    "  --od PATH          device description whose entries fill the dictionary\n"
    "                     (default: the shipped config/kelo_hand.xml; \"\" for none)\n"
    "  --entry I:S:T:V    dictionary entry: index, subindex, type (uint8, int8, uint16, int16,\n"
    "                     uint32, int32, float, bool, uint64, int64, double), value\n"
    "  --reply-quota      answer only the SDO requests whose answers fit the NRT frame's reply\n"
    "                     quota; the rest are dropped and counted (default: answer all)\n"
    "device model (J is a joint key F1J1..F5J4 or 0..19; VERSION is M.m.p-L, M.m.p or a word):\n"
    "  --no-model         no device model: store and answer only\n"
    "  --calib-ms N       duration of a calibration (default 1000)\n"
    "  --speed DEG        speed bound of a running joint in degrees/s (default 360)\n"
    "  --drag-speed DEG   open-loop drag speed in degrees/s (default 20)\n"
    "  --main-firmware VERSION   main-board firmware (default 3.2.0-A)\n"
    "  --system-version VERSION  system version (default 1.2.0)\n"
    "  --joint-firmware VERSION  firmware of every joint (default 6.4.0-L)\n"
    "  --sn TEXT          serial number in the SN parts (default KELOSM.250101.001; \"\" for none)\n"
    "  --handedness left|right|N  (default left)\n"
    "  --connection-bitmap MASK   connected joints, bit j for joint j (default 0xFFFFF)\n"
    "  --diag-answer N    what the main board's RTS Diagnostic Control reads once switched on\n"
    "                     (default 2: with four joints at 1 the sum is 6)\n"
    "  --store-error CODE LastError after every serial-number store (default 0: success,\n"
    "                     12 after 5 stores)\n"
    "  --restart-ms N     the main board answers nothing for N ms after a store (default 0)\n"
    "device faults (repeatable):\n"
    "  --disconnect J     joint J is not connected: bitmap bit clear, its entries answer errors\n"
    "  --joint-error J=WORD       error word of joint J (Error Code)\n"
    "  --unresponsive J   joint J stores and acknowledges writes but does nothing with them\n"
    "  --calib-fail J=KIND:WORD   calibration KIND (motor, limit, cogging) of joint J fails with WORD\n"
    "  --old-firmware J=VERSION   firmware of joint J (e.g. 6.3.0-K)\n"
    "  --joint-type J=TYPE        board of type TYPE (MCP1, MCP2, PIP, DIP, CMC1, CMC2 or a number)\n"
    "                             at joint J (default: the type of each place)\n"
    "link faults (one at a time):\n"
    "  --silence          answer nothing\n"
    "  --delay-us N       answer N microseconds late\n"
    "  --corrupt-crc      corrupt the answers' CRC\n"
    "  --garbage          send garbage bytes before each answer\n"
    "  --truncate         send only half of each answer\n"
    "  --false-start      send a false frame start (AA 55 00 A0 FC) just after each answer\n"
    "  --fault-count N    the fault hits N answers, then stops (default 0: all)\n"
    "  --fault-on tpdo|nrt|any  which answers the fault hits (default any)\n"
    "signals: SIGUSR1 makes the hand fall silent (it answers nothing) and, sent again, answer again;\n"
    "  SIGINT or SIGTERM ends it\n";

// Ends the program with status 2 for a command line it cannot accept; failures to load the
// description or to start the hand return 1 instead. As it never returns, the parsers below need
// no return value after calling it.
[[noreturn]] void bad(const std::string& msg) {
    std::cerr << "kelo-simhand: " << msg << "\n" << usage_text;
    std::exit(2);
}

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" is octal and
// gives 8. Empty text and values beyond 64 bits make stoull throw, which ends in bad(). Callers
// check narrower ranges themselves before they cast.
unsigned long long number(const std::string& text, const char* what) {
    try {
        std::size_t used = 0;
        const unsigned long long v = std::stoull(text, &used, 0);
        // stoull stops quietly at the first character it cannot use, so "12ab" would pass as 12
        // with used at 2 of 4. The throw lands in the handler below and gives the same message as
        // any other bad number.
        if (used != text.size()) throw std::invalid_argument(text);
        return v;
    } catch (const std::exception&) {
        bad(std::string("bad number for ") + what + ": " + text);
    }
}

// Same rules as number(), for values that may be negative, such as a joint position or the value
// of an entry.
long long signed_number(const std::string& text, const char* what) {
    try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used, 0);
        if (used != text.size()) throw std::invalid_argument(text);
        return v;
    } catch (const std::exception&) {
        bad(std::string("bad number for ") + what + ": " + text);
    }
}

// Splits at each colon and wants exactly four parts. "0x2000:1:uint16:5" becomes index 0x2000,
// subindex 1, type uint16 and value 5. A trailing colon still produces a last, empty part, which
// the value parsing then refuses.
simhand::Entry parse_entry(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        // The last part has no colon after it, so it takes the rest of the text; the loop ends
        // only after that part has been stored.
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 4) bad("--entry wants INDEX:SUBINDEX:TYPE:VALUE, got " + text);
    simhand::Entry e;
    const auto index = number(parts[0], "--entry index");
    const auto sub = number(parts[1], "--entry subindex");
    // Checked while both are still 64 bits wide: after the casts below, index 0x12000 would have
    // become 0x2000 and hit another entry.
    if (index > 0xFFFF || sub > 0xFF) bad("--entry index or subindex out of range: " + text);
    e.index = static_cast<std::uint16_t>(index);
    e.subindex = static_cast<std::uint8_t>(sub);
    const auto type = simhand::parse_data_type(parts[2]);
    if (!type) bad("--entry: unknown type " + parts[2]);
    e.type = *type;
    // Only FLOAT accepts a fraction here. The other types are read as a signed whole number, so -1
    // and 0xFF are both valid text, and raw_from_int then packs it for the type set just above.
    if (e.type == simhand::Data_Type::FLOAT) {
        try {
            e.value = simhand::raw_from_float(std::stof(parts[3]));
        } catch (const std::exception&) {
            bad("--entry: bad float " + parts[3]);
        }
    } else {
        e.value = simhand::raw_from_int(signed_number(parts[3], "--entry value"), e.type);
    }
    return e;
}

// "J=VALUE": the joint and the text after "=".
std::pair<std::size_t, std::string> joint_and_value(const std::string& option, const std::string& text) {
    // Splits at the first "=", so anything after it, further "=" signs included, belongs to the
    // value: "3=motor:0x10" gives joint 3 and "motor:0x10".
    const auto eq = text.find('=');
    if (eq == std::string::npos) bad(option + " wants J=VALUE, got " + text);
    const auto joint = simhand::parse_joint(text.substr(0, eq));
    if (!joint) bad(option + ": no such joint " + text.substr(0, eq));
    return {*joint, text.substr(eq + 1)};
}

// The option's name is passed in only for the error message, because four options share this
// parser.
std::uint32_t version(const std::string& option, const std::string& text) {
    const auto word = simhand::parse_version(text);
    if (!word) bad(option + ": bad version " + text);
    return *word;
}

// Guards the output of say() and also the set of faults already told, which the log callback in
// main keeps. It is not recursive, so code that holds it must not call say().
std::mutex out_mutex;

// Holds the lock for the whole line, so that lines from the log callback and from main's loop do
// not mix. std::endl flushes, so a reader on a pipe sees each line at once.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << "kelo-simhand: " << line << std::endl;
}

// What the hand's counters moved by over one summary span, as one line; empty
// when no frame came.
std::string traffic_summary(const simhand::Counters& now, const simhand::Counters& before, long long seconds) {
    // Takes a pointer to a member, so one lambda gives the growth of whichever counter is named:
    // 1200 now and 1000 before make 200.
    const auto d = [&](std::uint64_t simhand::Counters::*c) { return now.*c - before.*c; };
    // Bad frames and CRC errors count as traffic too, so a span in which nothing but damaged
    // frames came still gets a line instead of passing for an idle one.
    if (d(&simhand::Counters::frames) == 0 && d(&simhand::Counters::bad_frames) == 0 &&
        d(&simhand::Counters::crc_errors) == 0)
        return {};
    std::string line = "last " + std::to_string(seconds) + " s: " + std::to_string(d(&simhand::Counters::rpdo_frames)) +
                       " RPDO frames, " + std::to_string(d(&simhand::Counters::tpdo_requests)) + " TPDO requests, " +
                       std::to_string(d(&simhand::Counters::nrt_frames)) + " NRT frames with " +
                       std::to_string(d(&simhand::Counters::sdo_requests)) + " SDO requests";
    // The counters of trouble, only when they moved.
    const std::pair<std::uint64_t simhand::Counters::*, const char*> trouble[] = {
        {&simhand::Counters::bad_frames, "bad frames"},
        {&simhand::Counters::crc_errors, "CRC errors"},
        {&simhand::Counters::sdo_unanswered, "SDO answers that did not fit"},
        {&simhand::Counters::sdo_over_quota, "SDO requests beyond the reply quota"},
        {&simhand::Counters::silenced, "frames unanswered while the main board restarted"},
        {&simhand::Counters::faults_applied, "answers hit by the link fault"},
    };
    // Appends to the fixed part, for example "last 10 s: 900 RPDO frames, 90 TPDO requests, 40 NRT
    // frames with 80 SDO requests, 3 CRC errors"; a counter that did not move adds nothing.
    for (const auto& [counter, name] : trouble)
        if (d(counter) != 0) line += ", " + std::to_string(d(counter)) + " " + name;
    return line;
}

}  // namespace

// Works in fixed stages: read all options into local plans, choose the log callback, block the
// signals, build and fill the hand, start it, then wait for signals until one ends the program.
// Options are only recorded while they are read, so most can come in any order.
int main(int argc, char** argv) {
    simhand::Config config;
    simhand::Model_Options model;
    bool with_model = true;
    simhand::Fault_Plan fault;
    bool quiet = false;
    bool trace = false;
    long long summary_seconds = 10;
    std::vector<std::string> fault_options;  // the faults as given, for the start line
    bool demo = false;
    std::vector<simhand::Entry> entries;
#ifdef KELO_SIMHAND_OD_FILE
    std::string od_file = KELO_SIMHAND_OD_FILE;
#else
    std::string od_file;
#endif
    // Held back until the hand exists; they are applied after the dictionary entries have been
    // installed.
    std::vector<std::pair<std::size_t, std::int32_t>> positions;

    // Not resized after this, so the references into it that the loop and value() hand out stay
    // valid.
    std::vector<std::string> args(argv + 1, argv + argc);
    // The options that make the hand faulty, told at the start.
    static const std::set<std::string> kFaultOptions = {
        "--disconnect", "--joint-error", "--unresponsive", "--calib-fail",  "--old-firmware",
        "--joint-type", "--silence",     "--delay-us",     "--corrupt-crc", "--garbage",
        "--truncate",   "--false-start", "--fault-count",  "--fault-on"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        // value() moves i on to the option's value, so the option's own place is kept for the
        // kFaultOptions test at the end of the loop.
        const std::size_t option_at = i;
        const std::string& a = args[i];
        // Steps i forward and returns that argument, whatever it looks like: "--link --quiet"
        // takes "--quiet" as the path. The loop's own ++i then moves past it. After the call
        // args[i] is the value, which some messages below rely on, while a still names the option.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) bad(a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            std::cout << usage_text;
            return 0;
        } else if (a == "--link") {
            config.link_path = value();
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--trace") {
            trace = true;
        } else if (a == "--summary") {
            const auto v = number(value(), "--summary");
            if (v > 86400) bad("--summary out of range (0 to 86400 seconds)");
            summary_seconds = static_cast<long long>(v);
        } else if (a == "--demo") {
            demo = true;
        } else if (a == "--tpdo-id") {
            const auto v = number(value(), "--tpdo-id");
            if (v > 255) bad("--tpdo-id out of range");
            config.tpdo_id = static_cast<std::uint8_t>(v);
        } else if (a == "--baud") {
            const auto v = number(value(), "--baud");
            if (v > 100'000'000) bad("--baud out of range");
            config.baud = static_cast<unsigned>(v);
        } else if (a == "--crc") {
            const std::string& m = value();
            if (m == "on")
                config.crc = simhand::Crc_Mode::ON;
            else if (m == "off")
                config.crc = simhand::Crc_Mode::OFF;
            else if (m == "auto")
                config.crc = simhand::Crc_Mode::AUTO;
            else
                bad("--crc wants on, off or auto");
        } else if (a == "--position") {
            const std::string& p = value();
            const auto eq = p.find('=');
            if (eq == std::string::npos) bad("--position wants J=V");
            const auto j = number(p.substr(0, eq), "--position joint");
            if (j >= simhand::JOINTS) bad("--position joint out of range");
            // number() has already limited the joint to below JOINTS; the value goes through
            // signed_number() because a position can be negative.
            positions.emplace_back(j, static_cast<std::int32_t>(signed_number(p.substr(eq + 1), "--position value")));
        } else if (a == "--od") {
            od_file = value();
        } else if (a == "--entry") {
            entries.push_back(parse_entry(value()));
        } else if (a == "--reply-quota") {
            config.honour_reply_quota = true;
        } else if (a == "--no-model") {
            with_model = false;
        } else if (a == "--calib-ms") {
            model.calibration_time = std::chrono::milliseconds(number(value(), "--calib-ms"));
        } else if (a == "--speed" || a == "--drag-speed") {
            const auto v = number(value(), a.c_str());
            // One branch serves both speeds, and the conditional below picks the field to assign.
            // Zero is refused along with values above 100000.
            if (v == 0 || v > 100000) bad(a + " out of range");
            (a == "--speed" ? model.speed_deg_s : model.drag_deg_s) = static_cast<double>(v);
        } else if (a == "--main-firmware") {
            model.main_firmware = version(a, value());
        } else if (a == "--system-version") {
            model.system_version = version(a, value());
        } else if (a == "--joint-firmware") {
            model.joint_firmware = version(a, value());
        } else if (a == "--sn") {
            model.serial_number = value();
            if (model.serial_number.size() > 24) bad("--sn: at most 24 bytes");
        } else if (a == "--handedness") {
            const std::string& h = value();
            if (h == "left")
                model.handedness = 1;
            else if (h == "right")
                model.handedness = 0;
            else if (const auto v = number(h, "--handedness"); v <= 255)
                model.handedness = static_cast<std::uint8_t>(v);
            else
                bad("--handedness out of range");
        } else if (a == "--connection-bitmap") {
            // Replaces the whole mask, including bits that an earlier --disconnect cleared; to
            // combine the two, give --disconnect after this option.
            const auto v = number(value(), "--connection-bitmap");
            if (v > 0xFFFFF) bad("--connection-bitmap has 20 bits");
            model.connection_bitmap = static_cast<std::uint32_t>(v);
        } else if (a == "--diag-answer" || a == "--store-error") {
            const auto v = number(value(), a.c_str());
            if (v > 255) bad(a + " out of range");
            (a == "--diag-answer" ? model.diagnostic_answer : model.store_error) = static_cast<std::uint8_t>(v);
        } else if (a == "--restart-ms") {
            model.restart_silence = std::chrono::milliseconds(number(value(), "--restart-ms"));
        } else if (a == "--disconnect") {
            const auto joint = simhand::parse_joint(value());
            if (!joint) bad("--disconnect: no such joint " + args[i]);
            // Clears one bit and keeps the rest, so the option can be repeated: joint 2 turns
            // 0xFFFFF into 0xFFFFB.
            model.connection_bitmap &= ~(1u << *joint);
        } else if (a == "--unresponsive") {
            const auto joint = simhand::parse_joint(value());
            if (!joint) bad("--unresponsive: no such joint " + args[i]);
            model.unresponsive.push_back(*joint);
        } else if (a == "--joint-error") {
            const auto [joint, text] = joint_and_value(a, value());
            const auto word = number(text, "--joint-error");
            // number() returns 64 bits, so the bound has to be tested before the cast, which would
            // silently drop the upper half.
            if (word > 0xFFFFFFFF) bad("--joint-error: the word has 32 bits");
            model.joint_errors.push_back({joint, static_cast<std::uint32_t>(word)});
        } else if (a == "--old-firmware") {
            const auto [joint, text] = joint_and_value(a, value());
            model.firmware_faults.push_back({joint, version(a, text)});
        } else if (a == "--joint-type") {
            const auto [joint, text] = joint_and_value(a, value());
            static const std::pair<const char*, simhand::Joint_Type> names[] = {
                {"MCP1", simhand::MCP1}, {"MCP2", simhand::MCP2}, {"PIP", simhand::PIP},
                {"DIP", simhand::DIP},   {"CMC1", simhand::CMC1}, {"CMC2", simhand::CMC2}};
            std::optional<std::uint32_t> type;
            // Names are tried first, and only a text that matches none is parsed as a number. The
            // comparison is exact, so "pip" is not PIP and ends as a bad number.
            for (const auto& [name, t] : names)
                if (text == name) type = t;
            if (!type) {
                const auto v = number(text, "--joint-type");
                if (v > 255) bad("--joint-type: a type is one byte");
                type = static_cast<std::uint32_t>(v);
            }
            model.joint_info_faults.push_back({joint, *type});
        } else if (a == "--calib-fail") {
            const auto [joint, text] = joint_and_value(a, value());
            const auto colon = text.find(':');
            // value() has already moved i, so args[i] is the full J=KIND:WORD text as it was
            // typed, not the part after "=".
            if (colon == std::string::npos) bad("--calib-fail wants J=KIND:WORD, got " + args[i]);
            const std::string kind = text.substr(0, colon);
            simhand::Calibration_Fault f;
            f.joint = joint;
            if (kind == "motor")
                f.kind = simhand::Calibration::MOTOR;
            else if (kind == "limit")
                f.kind = simhand::Calibration::LIMIT;
            else if (kind == "cogging")
                f.kind = simhand::Calibration::COGGING;
            else
                bad("--calib-fail: KIND is motor, limit or cogging, got " + kind);
            const auto word = number(text.substr(colon + 1), "--calib-fail");
            // Zero is refused as well as anything wider than 32 bits: the word is what the failed
            // calibration reports, and the accepted range starts at 1.
            if (word == 0 || word > 0xFFFFFFFF) bad("--calib-fail: the error word is 1 to 0xFFFFFFFF");
            f.error = static_cast<std::uint32_t>(word);
            model.calibration_faults.push_back(f);
        } else if (a == "--silence") {
            // The link faults share this one field, so the last one given wins. --fault-count and
            // --fault-on set other fields of the same plan and combine with it in either order.
            fault.fault = simhand::Fault::SILENCE;
        } else if (a == "--delay-us") {
            fault.fault = simhand::Fault::DELAY;
            fault.delay = std::chrono::microseconds(number(value(), "--delay-us"));
        } else if (a == "--corrupt-crc") {
            fault.fault = simhand::Fault::CORRUPT_CRC;
        } else if (a == "--garbage") {
            fault.fault = simhand::Fault::GARBAGE;
        } else if (a == "--truncate") {
            fault.fault = simhand::Fault::TRUNCATE;
        } else if (a == "--false-start") {
            fault.fault = simhand::Fault::FALSE_START;
        } else if (a == "--fault-count") {
            fault.count = static_cast<unsigned>(number(value(), "--fault-count"));
        } else if (a == "--fault-on") {
            const std::string& k = value();
            if (k == "tpdo")
                fault.applies_to = simhand::ANSWER_TPDO;
            else if (k == "nrt")
                fault.applies_to = simhand::ANSWER_NRT;
            else if (k == "any")
                fault.applies_to = simhand::ANSWER_ANY;
            else
                bad("--fault-on wants tpdo, nrt or any");
        } else {
            bad("unknown option " + a);
        }
        // Joins the option with the values it consumed, so "--delay-us 500" is told as one item.
        // If value() was not called, i still equals option_at and the inner loop adds nothing.
        if (kFaultOptions.count(args[option_at])) {
            std::string given = args[option_at];
            for (std::size_t k = option_at + 1; k <= i; ++k) given += " " + args[k];
            fault_options.push_back(given);
        }
    }

    // --quiet wins over --trace: with it neither callback is set. Otherwise --trace passes on each
    // line, and the default lets through only those that start with "fault: ".
    if (trace && !quiet) {
        config.log = [](const std::string& line) { say(line); };
    } else if (!quiet) {
        // A link fault hits answer after answer: each kind is told once, the
        // summaries count the rest.
        config.log = [told = std::make_shared<std::set<std::string>>()](const std::string& line) {
            if (!line.starts_with("fault: ")) return;
            {
                // This scope must close before say() is called below, since say() takes the same
                // mutex and would otherwise deadlock.
                std::lock_guard<std::mutex> lock(out_mutex);
                // insert() reports false for a line already in the set. The whole text is the key,
                // so two faults worded differently are each told once.
                if (!told->insert(line).second) return;
            }
            say(line + " (the first such answer; the summaries count them)");
        };
    }

    // The demo gets only config: link path, baud, CRC mode, TPDO id, reply quota and log. The
    // model options, entries, positions and link fault collected above are not handed to it, and
    // it runs before the signals are blocked.
    if (demo) return simhand::run_demo(config);
    // With --no-model the model options are still parsed and range-checked, but they never reach
    // the hand.
    if (with_model) config.model = model;

    // Signals are taken by this thread alone, with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    // Has to come before the hand is created and started: a new thread inherits its creator's
    // mask, and a thread with these signals unblocked could take one with its default action,
    // which ends the process. A signal that arrives during the setup stays pending until the loop
    // below waits for it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a pipe whose reader has gone then fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    simhand::Sim_Hand hand(config);
    // Empty when --od "" was given or when the build defines no default file; the dictionary then
    // starts without a description.
    if (!od_file.empty()) {
        try {
            hand.install(simhand::load_device_description(od_file));
        } catch (const std::exception& e) {
            std::cerr << "kelo-simhand: " << e.what() << "\n";
            return 1;
        }
    }
    // Installed after the description, so the entries from the command line come later than those
    // from the file.
    hand.install(entries);
    for (const auto& [j, v] : positions) hand.set_position(j, v);
    // Set before start(), so the very first answer is already subject to the fault.
    hand.set_fault(fault);
    try {
        hand.start();
    } catch (const std::exception& e) {
        std::cerr << "kelo-simhand: " << e.what() << "\n";
        return 1;
    }
    // Printed whether or not --quiet is given, and only after start() has succeeded. The flush
    // matters to a script that reads the pty's path from a pipe.
    std::cout << "kelo-simhand: pty " << hand.slave_path();
    if (!config.link_path.empty()) std::cout << " linked at " << config.link_path;
    std::cout << std::endl;
    {
        std::cout << "kelo-simhand: link "
                  << (config.baud ? "paced at " + std::to_string(config.baud) + " baud" : std::string("unpaced"))
                  << ", CRC "
                  << (config.crc == simhand::Crc_Mode::AUTO ? "as the hub sends it"
                      : config.crc == simhand::Crc_Mode::ON ? "on"
                                                            : "off")
                  << (config.honour_reply_quota ? ", reply quota honoured" : "")
                  << (config.model ? ", device model on" : ", no device model") << std::endl;
    }

    if (!quiet && !fault_options.empty()) {
        std::string line = "faults:";
        for (const auto& f : fault_options) line += " " + f;
        say(line);
    }

    // SIGUSR1 silences the hand on demand (a pulled cable, a hung board) and
    // gives it back its answers, with the link fault of the options. Between
    // signals, the summaries.
    const bool summaries = !quiet && summary_seconds > 0;
    simhand::Counters last = hand.counters();
    bool idle_told = true;  // nothing to say before the first frame
    bool silent = false;
    for (;;) {
        int sig = 0;
        if (summaries) {
            const timespec span{static_cast<std::time_t>(summary_seconds), 0};
            // Returns the signal's number, or -1 with errno set: EAGAIN when the span ran out,
            // which is the cue for a summary, or EINTR when the wait was interrupted, in which
            // case it simply waits again.
            sig = sigtimedwait(&signals, nullptr, &span);
            if (sig < 0) {
                if (errno == EINTR) continue;
                const simhand::Counters now = hand.counters();
                const std::string line = traffic_summary(now, last, summary_seconds);
                if (!line.empty()) {
                    say(line);
                    // Arms the idle line. With frames in the first span and none in the next two,
                    // the output is a summary, then one "no frames" line, then nothing until
                    // frames return.
                    idle_told = false;
                } else if (!idle_told) {
                    say("no frames in the last " + std::to_string(summary_seconds) + " s");
                    idle_told = true;
                }
                // Moves the baseline on after idle spans as well, so the next summary starts from
                // this moment.
                last = now;
                continue;
            }
        } else if (sigwait(&signals, &sig) != 0) {
            break;
        }
        // The other signals in the set, SIGINT, SIGTERM and SIGHUP, all end the loop and lead to
        // the orderly stop below.
        if (sig != SIGUSR1) break;
        silent = !silent;
        if (silent) {
            // A separate plan, so that the one built from the options stays untouched and can be
            // handed back when SIGUSR1 comes again.
            simhand::Fault_Plan silence;
            silence.fault = simhand::Fault::SILENCE;
            hand.set_fault(silence);
        } else {
            hand.set_fault(fault);
        }
        say(silent ? "silent (SIGUSR1 again to answer)" : "answering again");
    }
    // The hand is stopped before the last line is printed, so "stopped" is said only once stop()
    // has returned.
    hand.stop();
    if (!quiet) say("stopped");
    return 0;
}
