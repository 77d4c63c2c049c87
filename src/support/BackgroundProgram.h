#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace velka {

// A program of ours started beside the client: no shell, the same environment, standard input,
// output and error on /dev/null, no other descriptor inherited. It is reaped in the background
// however long it runs, so that waiting for it is always bounded.
class BackgroundProgram {
  public:
    // Starts the program; nothing when it cannot start (error receives the errno).
    static std::optional<BackgroundProgram> Start(const std::string& path,
                                                  const std::vector<std::string>& arguments,
                                                  int& error);

    // The wait status (as waitpid gives it) once the program ended within the limit.
    std::optional<int> WaitFor(std::chrono::milliseconds limit) const;

  private:
    explicit BackgroundProgram(std::shared_future<int> ended) : ended_(std::move(ended)) {}
    std::shared_future<int> ended_;
};

}  // namespace velka
