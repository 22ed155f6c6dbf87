// The platform services of platform.h on Linux, serial ports: found and
// checked through sysfs and the device nodes. Thread scheduling and signals
// are in platform_linux_threads.cpp.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Kelohub_Core::Platform {

namespace {

// A file that cannot be opened gives the same empty string as an empty one, so callers treat a
// missing attribute and a blank one alike.
std::string read_first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (in) std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::optional<std::uint16_t> read_hex16(const fs::path& file) {
    const std::string text = read_first_line(file);
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it, so a leftover ERANGE would reject a good
    // value.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    // Only the low 16 bits are kept: "0403" gives 0x0403, while "12345" would give 0x2345 without
    // an error.
    return static_cast<std::uint16_t>(v & 0xFFFFu);
}

// The sysfs folder of a character device, from its device numbers.
std::optional<fs::path> sysfs_char_dir(const std::string& resolved_path, const std::string& sysfs_root) {
    struct stat st {};
    if (::stat(resolved_path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    // For a node with major 166 and minor 0 this is <sysfs_root>/dev/char/166:0, a symbolic link.
    // Resolving it gives the real folder in the device tree, whose parents usb_port_info can then
    // climb.
    const fs::path link = fs::path(sysfs_root) / "dev" / "char" /
                          (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
    std::error_code ec;
    fs::path dir = fs::canonical(link, ec);
    if (ec) return std::nullopt;
    return dir;
}

}  // namespace

std::string resolve_path(const std::string& path) {
    if (path.empty()) return {};
    std::error_code ec;
    // The error_code overload keeps canonical from throwing, so a missing path, a link loop and a
    // folder without search permission all end as the empty string.
    const fs::path p = fs::canonical(path, ec);
    if (ec) return {};
    return p.string();
}

namespace {

// The terminal rules on what stat/fstat found.
bool is_bindable(const struct stat& st, std::string& why) {
    if (!S_ISCHR(st.st_mode)) {
        why = "not a terminal device";
        return false;
    }
    const unsigned maj = major(st.st_rdev);
    const unsigned min = minor(st.st_rdev);
    // Unix98 pseudo-terminal slaves.
    if (maj >= 136 && maj <= 143) return true;
    // /dev/tty, /dev/console, /dev/ptmx and friends, and the virtual consoles.
    if (maj == 5 || (maj == 4 && min < 64)) {
        why = "not a serial terminal";
        return false;
    }
    // Every other terminal is registered in the tty class of sysfs.
    std::error_code ec;
    const fs::path dev_link = fs::path("/sys/dev/char") / (std::to_string(maj) + ":" + std::to_string(min));
    // The subsystem link resolves to a folder named after the device's class. If it cannot be
    // resolved, ec is set and the device is refused.
    const fs::path subsystem = fs::canonical(dev_link / "subsystem", ec);
    if (!ec && subsystem.filename() == "tty") return true;
    why = "not a terminal device";
    return false;
}

}  // namespace

bool is_bindable_tty(const std::string& path, std::string& why) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        why = "no such port";
        return false;
    }
    return is_bindable(st, why);
}

bool is_bindable_fd(int fd, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return is_bindable(st, why);
}

std::uint64_t device_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_rdev);
}

bool is_own_console(std::uint64_t id) {
    // device_id answers 0 for a descriptor that is closed or is a pipe or file, so an id of 0
    // would otherwise match a redirected standard stream.
    if (id == 0) return false;
    for (int fd = 0; fd <= 2; ++fd)
        if (device_id(fd) == id) return true;
    return false;
}

std::uint64_t device_id(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_rdev);
}

std::optional<Usb_Port_Info> usb_port_info(const std::string& resolved_path, const std::string& sysfs_root) {
    const auto dir = sysfs_char_dir(resolved_path, sysfs_root);
    if (!dir) return std::nullopt;
    Usb_Port_Info info;
    // DEVNAME= in uevent names the node the system made for the port.
    {
        std::ifstream uevent(*dir / "uevent");
        std::string line;
        while (std::getline(uevent, line)) {
            // rfind from position 0 is a prefix test, and 8 is the length of "DEVNAME=":
            // "DEVNAME=ttyACM0" becomes /dev/ttyACM0.
            if (line.rfind("DEVNAME=", 0) == 0) {
                info.port_name = "/dev/" + line.substr(8);
                break;
            }
        }
    }
    if (info.port_name.empty()) info.port_name = "/dev/" + dir->filename().string();
    // Walk up from the tty to the USB device that carries idVendor/idProduct.
    const fs::path top = fs::path(sysfs_root) / "devices";
    std::error_code ec;
    // The nearest ancestor with both id files wins. Climbing further would reach the USB hub the
    // device is plugged into, which carries ids of its own.
    for (fs::path p = *dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec)) {
            const auto vid = read_hex16(p / "idVendor");
            const auto pid = read_hex16(p / "idProduct");
            // Unreadable ids end the search here, so the ids of a parent hub are never reported as
            // the port's.
            if (!vid || !pid) return std::nullopt;
            info.vendor_id = *vid;
            info.product_id = *pid;
            return info;
        }
        // The devices folder itself is the last one checked. If sysfs_root is spelled through a
        // link, p never equals top and the loop ends at the root path instead.
        if (p == top) break;
    }
    return std::nullopt;
}

std::vector<std::string> list_serial_ports(const std::string& sysfs_root) {
    std::vector<std::string> ports;
    std::error_code ec;
    const fs::path cls = fs::path(sysfs_root) / "class" / "tty";
    // A missing class folder or a failed step sets ec and ends the loop, so the caller gets the
    // ports found so far, possibly none.
    for (fs::directory_iterator it(cls, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool usb_kind = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
        const bool serial_kind = name.rfind("ttyS", 0) == 0 || name.rfind("ttyAMA", 0) == 0;
        if (!usb_kind && !serial_kind) continue;
        std::error_code e2;
        // Purely virtual terminals have no device entry in their class folder.
        if (!fs::exists(it->path() / "device", e2)) continue;
        if (serial_kind) {
            // Serial-core placeholders report the port type 0 (unknown).
            const std::string type = read_first_line(it->path() / "type");
            if (type.empty() || type == "0") continue;
        }
        ports.push_back("/dev/" + name);
    }
    // The order is by character, not by number: /dev/ttyUSB10 comes before /dev/ttyUSB2.
    std::sort(ports.begin(), ports.end());
    return ports;
}

}  // namespace Kelohub_Core::Platform
