/*
 * Collects the guided tour's reports. AddStep prints each step in full, then keeps a one-line
 * summary and a failure count. Finish prints the totals and, when a result file is set, writes
 * "passed" or "failed" followed by the summaries. Both methods take the mutex because the reports
 * can arrive on different server threads.
 */
#include "TourReport.h"

#include <iomanip>
#include <sstream>

#include "DemoFiles.h"

namespace velka::demo {
namespace {

// Strings come back raw, other JSON values as their dump (the number 3 becomes "3"), and a missing
// key as "".
std::string Text(const nlohmann::json& step, const char* key) {
    const auto found = step.find(key);
    if (found == step.end()) {
        return {};
    }
    return found->is_string()
               ? found->get<std::string>()
               : found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

TourReport::TourReport(std::ostream& out, std::string resultFile)
    : out_(out), resultFile_(std::move(resultFile)) {}

void TourReport::AddStep(const nlohmann::json& step) {
    // A missing "passed" counts as a failure. A non-boolean value makes json::value throw, and
    // that request ends as a 400.
    const bool passed = step.value("passed", false);
    std::ostringstream line;
    // setw(2) right-aligns step numbers, giving for example "[ 3/12]".
    line << "[" << std::setw(2) << Text(step, "number") << "/" << Text(step, "total") << "] "
         << (passed ? "PASS " : "FAIL ") << Text(step, "name");
    const std::string purpose = Text(step, "purpose");
    const std::string detail = Text(step, "detail");

    // Formatting happens before the lock, so the lock covers only the output and the shared
    // counters.
    std::lock_guard lock(mutex_);
    out_ << line.str() << (purpose.empty() ? "" : " — " + purpose) << "\n"
         << "        request: " << Text(step, "request") << "\n"
         << "        reply:   " << Text(step, "reply") << "\n";
    if (!detail.empty()) {
        out_ << "        " << (passed ? "checked: " : "problem: ") << detail << "\n";
    }
    out_ << std::flush;
    // The kept line carries the detail only for a failing step, for example "[ 3/12] FAIL Login:
    // wrong password".
    lines_.push_back(line.str() + (passed || detail.empty() ? "" : ": " + detail));
    failed_ += passed ? 0 : 1;
}

void TourReport::Finish() {
    std::lock_guard lock(mutex_);
    // A tour that reported no steps counts as failed, not as passed.
    const bool passed = failed_ == 0 && !lines_.empty();
    out_ << "Tour " << (passed ? "passed" : "failed") << ": " << lines_.size() - failed_ << " of "
         << lines_.size() << " steps passed.\n"
         << std::flush;
    if (resultFile_.empty()) {
        return;
    }
    std::string result = passed ? "passed\n" : "failed\n";
    for (const std::string& line : lines_) {
        result += line + "\n";
    }
    // Whole or not at all: the run command reads the file as soon as it appears.
    try {
        WritePrivateFile(resultFile_, result);
    } catch (const std::exception& e) {
        out_ << e.what() << "\n" << std::flush;
    }
}

}  // namespace velka::demo
