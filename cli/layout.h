// Where the program's companions are: beside it in a build tree, under
// ../lib and ../share when installed.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The directory of the running program.
std::string programDirectory();
// The first of `candidates` that exists, else the first.
std::string firstExisting(const std::vector<std::string>& candidates);
// The module tagwalk.so and the bundled dictionary.
std::string modulePath();
std::string bundledDictionary();

}  // namespace cli
