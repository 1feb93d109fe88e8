// Bash completion (cli/completion.bash): options, their values, files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/cli_fixture.h"
#include "support/program.h"

namespace {

using namespace support;
namespace fs = std::filesystem;

class CliCompletion : public CliTest {};

// What the completion function offers for a command line whose last word
// is being typed.
std::string complete(const std::string& words, const fs::path& dir) {
    std::string script = (fs::path(TAGWALK_SOURCE_DIR) / "cli/completion.bash").string();
    std::string command = "cd '" + dir.string() + "' && bash -c 'source \"" + script + "\"; COMP_WORDS=(" + words +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tagwalk; printf \"%s\\n\" \"${COMPREPLY[@]}\"'";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    return out;
}

TEST_F(CliCompletion, BashCompletionOffersEveryOptionOfTheHelp) {
    Outcome help = runIn(dir(), {"--help"});
    std::set<std::string> inHelp;
    std::regex option("(^|[ ,])(--?[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator();
         ++it) {
        inHelp.insert((*it)[2]);
    }
    std::string offered = complete("tagwalk -", dir());
    std::set<std::string> completed;
    std::istringstream lines(offered);
    for (std::string line; std::getline(lines, line);) completed.insert(line);
    inHelp.erase("-");
    inHelp.erase("-m");  // of python3 -m, in the note on tagwalk index
    EXPECT_EQ(completed, inHelp) << offered;
    // One word --color=a (where "=" breaks no words) and three (where it
    // does, as in bash by default; cli.completion_bash types it for real).
    EXPECT_EQ(complete("tagwalk --color=a", dir()), "--color=auto\n--color=always\n");
    EXPECT_EQ(complete("tagwalk --color = a", dir()), "auto\nalways\n");
    EXPECT_EQ(complete("tagwalk --machine-order \"\"", dir()), "L\nB\n");
    EXPECT_NE(complete("tagwalk expl", dir()).find("explicit.dcm"), std::string::npos);
}

}  // namespace
