// The few operating-system services the hub needs beyond Boost.Asio, behind a
// narrow interface. On Linux platform_linux.cpp implements the ports' part
// (sysfs, the device nodes, termios) and platform_linux_threads.cpp the
// threads' and signals' part (POSIX scheduling, niceness, signals).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Kelohub_Core::Platform {

// USB identity of the device behind a serial port, and the device node that
// the system gave that port.
struct Usb_Port_Info {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string port_name;  // e.g. /dev/ttyACM0
};

// The path with every symbolic link resolved; empty when it does not exist.
std::string resolve_path(const std::string& path);

// True when `path` (links followed) is a terminal character device that a
// hand can be bound to: a serial tty or a pseudo-terminal slave. Otherwise
// false with a reason in `why` (the controlling tty, the console, the pty
// master, virtual consoles and every other kind of file are refused). A path
// that does not exist is refused with "no such port".
bool is_bindable_tty(const std::string& path, std::string& why);
// The same test on an open descriptor (also a path-only descriptor), which
// is what counts: a name can lead elsewhere by the time it is opened.
bool is_bindable_fd(int fd, std::string& why);
// True when the character device `id` is the terminal of this process's own
// standard input, output or error (the hub's console).
bool is_own_console(std::uint64_t id);
// The device number of the character device open at `fd`, 0 when it is none.
std::uint64_t device_id(int fd);
// The device number of what `path` names (links followed), 0 when none.
std::uint64_t device_id(const std::string& path);

// The USB device behind the tty at `resolved_path`, found through sysfs under
// `sysfs_root`; empty when the port has no USB device behind it.
std::optional<Usb_Port_Info> usb_port_info(const std::string& resolved_path, const std::string& sysfs_root = "/sys");

// Serial ports of the machine: tty devices under `sysfs_root`/class/tty that
// have a real device behind them (ttyUSB*, ttyACM*, serial ports that exist),
// as device paths (/dev/ttyUSB0), sorted.
std::vector<std::string> list_serial_ports(const std::string& sysfs_root = "/sys");

// Scheduling levels of the calling thread, highest first.
enum class Thread_Priority { HIGHEST, ABOVE_NORMAL, NORMAL };
// Sets the calling thread's level; 0 on success, else the error number.
int set_current_thread_priority(Thread_Priority priority);
// Sets the calling thread's niceness (the normal class's weight, -20 to 19);
// 0 on success, else the error number.
int set_current_thread_niceness(int niceness);
// The calling thread's niceness into `niceness`; 0 on success, else the
// error number.
int current_thread_niceness(int& niceness);

// A write to a closed socket must fail with an error, not end the process.
void ignore_sigpipe();

}  // namespace Kelohub_Core::Platform

namespace Kelohub_Core {
// How the USB check of bind learns which USB device is behind a port (sysfs
// by default; tests inject their own).
using Usb_Lookup = std::function<std::optional<Platform::Usb_Port_Info>(const std::string& resolved_port)>;
}  // namespace Kelohub_Core
