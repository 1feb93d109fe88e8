// The manual page and the help agree on the options: every option that
// `tagwalk --help` lists has an entry in docs/tagwalk.1, and every option
// the manual page describes is one the help lists. A new option without its
// manual entry, or an entry left behind by a removed option, fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string helpText() {
    std::string text;
    if (FILE* pipe = popen(TAGWALK_BINARY_DIR "/tagwalk --help", "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

std::string join(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
    return text.empty() ? "(none)" : text;
}

// The help's option lines start with two blanks and a dash; the options
// stand in front of the first run of two blanks after them (the description
// column).
std::set<std::string> helpOptions(const std::string& help) {
    std::set<std::string> names;
    const std::regex option("--?[A-Za-z][A-Za-z0-9-]*");
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        const std::size_t gap = line.find("  ", 2);
        const std::string column = line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
        for (std::sregex_iterator m(column.begin(), column.end(), option), end; m != end; ++m) names.insert(m->str());
    }
    return names;
}

// The manual's options are the tags of the .TP entries in its OPTIONS
// section, where a dash is written \-.
std::set<std::string> manualOptions(const std::string& page) {
    std::set<std::string> names;
    const std::regex option(R"((\\-){1,2}[A-Za-z][A-Za-z0-9]*(\\-[A-Za-z0-9]+)*)");
    std::istringstream lines(page);
    bool inOptions = false, tagLine = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) inOptions = line == ".SH OPTIONS";
        if (!inOptions) continue;
        if (tagLine) {
            for (std::sregex_iterator m(line.begin(), line.end(), option), end; m != end; ++m) {
                names.insert(std::regex_replace(m->str(), std::regex(R"(\\-)"), "-"));
            }
        }
        tagLine = line == ".TP";
    }
    return names;
}

TEST(Manual, DescribesExactlyTheOptionsOfTheHelp) {
    const std::string help = helpText();
    ASSERT_FALSE(help.empty()) << "no output from tagwalk --help";
    std::ifstream file(TAGWALK_SOURCE_DIR "/docs/tagwalk.1");
    ASSERT_TRUE(file) << "cannot read docs/tagwalk.1";
    std::stringstream page;
    page << file.rdbuf();

    const std::set<std::string> inHelp = helpOptions(help);
    const std::set<std::string> inManual = manualOptions(page.str());
    // Both readers must find something, or a changed layout would make the
    // comparison vacuous.
    EXPECT_TRUE(inHelp.count("--json") && inHelp.count("-r") && inHelp.count("--recursive")) << join(inHelp);
    EXPECT_TRUE(inManual.count("--json") && inManual.count("-r") && inManual.count("--recursive")) << join(inManual);

    std::set<std::string> undocumented, unknown;
    for (const std::string& n : inHelp) {
        if (!inManual.count(n)) undocumented.insert(n);
    }
    for (const std::string& n : inManual) {
        if (!inHelp.count(n)) unknown.insert(n);
    }
    EXPECT_TRUE(undocumented.empty()) << "in --help but without an entry in docs/tagwalk.1: " << join(undocumented);
    EXPECT_TRUE(unknown.empty()) << "described in docs/tagwalk.1 but not in --help: " << join(unknown);
}

}  // namespace
