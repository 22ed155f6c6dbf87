// CTest registers every test from the program's own listing
// (--gtest_list_tests on standard output). A line of the HMI's console log
// in that output would garble a name, and the test registered under it would
// match nothing and pass without running: the listing holds suite and test
// lines only.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

std::vector<std::string> own_listing() {
    std::vector<std::string> lines;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return lines;
    FILE* out = ::popen(("'" + self.string() + "' --gtest_list_tests 2>/dev/null").c_str(), "r");
    if (!out) return lines;
    std::string line;
    for (int c; (c = std::fgetc(out)) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    ::pclose(out);
    return lines;
}

TEST(TestListing, HoldsOnlySuiteAndTestNames) {
    const auto lines = own_listing();
    // "Suite." (with "  # TypeParam = ..." for typed suites) or "  Test"
    // (with "  # GetParam() = ..." for parameterised ones).
    const std::regex suite(R"(^[A-Za-z_][A-Za-z0-9_/]*\.(  # .*)?$)");
    const std::regex test(R"(^  [A-Za-z_][A-Za-z0-9_/]*(  # .*)?$)");
    ASSERT_GT(lines.size(), 10u);
    bool found_self = false;
    for (const auto& l : lines) {
        EXPECT_TRUE(std::regex_match(l, suite) || std::regex_match(l, test)) << "not a name: " << l;
        if (l == "  HoldsOnlySuiteAndTestNames") found_self = true;
    }
    EXPECT_TRUE(found_self);
}

}  // namespace
