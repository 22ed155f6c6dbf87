// Reading back a spreadsheet that a test had written: one member of its zip.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace hmi_test {

// One member of a zip file (an XLSX sheet), through the unzip program;
// empty when it cannot be read.
inline std::string unzip_member(const std::filesystem::path& zip, const std::string& member) {
    const std::string command = "unzip -p '" + zip.string() + "' '" + member + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace hmi_test
