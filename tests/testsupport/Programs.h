#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velka::test {

// Runs a program (arguments[0] is its path) with this process's environment to its end and
// returns its exit status; -1 when it could not be started or did not exit normally.
int RunProgram(std::vector<std::string> arguments);

// Waits until the name exists (a link counts, even one that leads nowhere); false when it still
// does not after the limit.
bool WaitForFile(const std::string& path,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace velka::test
