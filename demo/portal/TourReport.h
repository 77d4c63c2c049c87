#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace velka::demo {

// Collects what the guided tour in the page reports, prints each step readably and writes the
// outcome for the run command: a first line "passed" or "failed", then one line per step.
class TourReport {
  public:
    TourReport(std::ostream& out, std::string resultFile);

    // One step: {"number", "total", "name", "purpose", "request", "reply", "passed", "detail"}.
    // The page has already masked passwords and shortened file contents.
    void AddStep(const nlohmann::json& step);

    // The tour has run its last step before closing the client.
    void Finish();

  private:
    std::mutex mutex_;
    std::ostream& out_;
    std::string resultFile_;
    std::vector<std::string> lines_;
    int failed_ = 0;
};

}  // namespace velka::demo
