// tagwalk index ARG...: the Python package's index command (python3 -m
// tagwalk index ARG...), found beside the program: in the build tree's
// python/ or where the install puts the package.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Replaces the process with the interpreter on success; otherwise says why
// on standard error and returns the exit status (1).
int runIndexCommand(const std::vector<std::string>& arguments);

}  // namespace cli
