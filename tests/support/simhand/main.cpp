// kelo-simhand: the simulated hand on a pseudo-terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>

#include "simhand/demo.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"

namespace {

const char* const usage_text =
    "usage: kelo-simhand [options]\n"
    "  --link PATH        symlink to the pty slave at PATH (removed at exit)\n"
    "  --quiet            print only the pty line\n"
    "  --demo             run a short demo of the hub's serial driver against the hand, then exit\n"
    "  --tpdo-id N        TPDO id byte of the answers (default 0)\n"
    "  --baud N           pace output at N baud, 10 bits per byte (default 0: no pacing)\n"
    "  --crc on|off|auto  CRC of received and sent frames (default auto)\n"
    "  --position J=V     position of joint J (0..19) in TPDO answers\n"
    "  --od PATH          device description whose entries fill the dictionary\n"
    "                     (default: the shipped config/kelo_hand.xml; \"\" for none)\n"
    "  --entry I:S:T:V    dictionary entry: index, subindex, type (uint8, int8, uint16, int16,\n"
    "                     uint32, int32, float, bool, uint64, int64, double), value\n"
    "faults (one at a time):\n"
    "  --silence          answer nothing\n"
    "  --delay-us N       answer N microseconds late\n"
    "  --corrupt-crc      corrupt the answers' CRC\n"
    "  --garbage          send garbage bytes before each answer\n"
    "  --truncate         send only half of each answer\n"
    "  --fault-count N    the fault hits N answers, then stops (default 0: all)\n"
    "  --fault-on tpdo|nrt|any  which answers the fault hits (default any)\n";

[[noreturn]] void bad(const std::string& msg) {
    std::cerr << "kelo-simhand: " << msg << "\n" << usage_text;
    std::exit(2);
}

unsigned long long number(const std::string& text, const char* what) {
    try {
        std::size_t used = 0;
        const unsigned long long v = std::stoull(text, &used, 0);
        if (used != text.size()) throw std::invalid_argument(text);
        return v;
    } catch (const std::exception&) {
        bad(std::string("bad number for ") + what + ": " + text);
    }
}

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

simhand::Entry parse_entry(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 4) bad("--entry wants INDEX:SUBINDEX:TYPE:VALUE, got " + text);
    simhand::Entry e;
    const auto index = number(parts[0], "--entry index");
    const auto sub = number(parts[1], "--entry subindex");
    if (index > 0xFFFF || sub > 0xFF) bad("--entry index or subindex out of range: " + text);
    e.index = static_cast<std::uint16_t>(index);
    e.subindex = static_cast<std::uint8_t>(sub);
    const auto type = simhand::parse_data_type(parts[2]);
    if (!type) bad("--entry: unknown type " + parts[2]);
    e.type = *type;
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

}  // namespace

int main(int argc, char** argv) {
    simhand::Config config;
    simhand::Fault_Plan fault;
    bool quiet = false;
    bool demo = false;
    std::vector<simhand::Entry> entries;
#ifdef KELO_SIMHAND_OD_FILE
    std::string od_file = KELO_SIMHAND_OD_FILE;
#else
    std::string od_file;
#endif
    std::vector<std::pair<std::size_t, std::int32_t>> positions;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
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
            positions.emplace_back(j, static_cast<std::int32_t>(signed_number(p.substr(eq + 1), "--position value")));
        } else if (a == "--od") {
            od_file = value();
        } else if (a == "--entry") {
            entries.push_back(parse_entry(value()));
        } else if (a == "--silence") {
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
    }

    if (!quiet) {
        static std::mutex out_mutex;
        config.log = [](const std::string& line) {
            std::lock_guard<std::mutex> lock(out_mutex);
            std::cout << "kelo-simhand: " << line << std::endl;
        };
    }

    if (demo) return simhand::run_demo(config);

    // Signals are taken by this thread alone, with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    simhand::Sim_Hand hand(config);
    if (!od_file.empty()) {
        try {
            hand.install(simhand::load_device_description(od_file));
        } catch (const std::exception& e) {
            std::cerr << "kelo-simhand: " << e.what() << "\n";
            return 1;
        }
    }
    hand.install(entries);
    for (const auto& [j, v] : positions) hand.set_position(j, v);
    hand.set_fault(fault);
    try {
        hand.start();
    } catch (const std::exception& e) {
        std::cerr << "kelo-simhand: " << e.what() << "\n";
        return 1;
    }
    std::cout << "kelo-simhand: pty " << hand.slave_path();
    if (!config.link_path.empty()) std::cout << " linked at " << config.link_path;
    std::cout << std::endl;

    int sig = 0;
    sigwait(&signals, &sig);
    hand.stop();
    if (!quiet) std::cout << "kelo-simhand: stopped" << std::endl;
    return 0;
}
