#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velka {

struct DeploymentSettings;

// The portal's network work of a start, begun as soon as the settings are known so that it runs
// while the browser engine starts: the connection check and, beside it on a connection of its
// own, the version query of the update check, whose answer counts only when the check found the
// portal. Nothing here logs: the start logs each answer where it takes it, as if it had asked
// just then.
class PortalStartQueries {
  public:
    // Starts the work. settings must outlive this object.
    explicit PortalStartQueries(const DeploymentSettings& settings);
    // Abandons what is still running and waits for the thread, which ends soon after.
    ~PortalStartQueries();
    PortalStartQueries(const PortalStartQueries&) = delete;
    PortalStartQueries& operator=(const PortalStartQueries&) = delete;

    // The base address the check asked (blanks stripped).
    const std::string& baseAddress() const { return baseAddress_; }

    // Whether the connection check has answered (or the work was abandoned); never waits.
    bool ConnectionChecked() const;
    // The check's answer, waiting for it: true when the portal answered with 200. False once
    // abandoned. Rethrows what the check threw when it could not be set up.
    bool PortalAnswered();

    // The version query's answer, waiting for it, the first time it is asked for: the body, or
    // the query's exception rethrown. Nothing when the sequence did not query (the portal did not
    // answer, the work was abandoned) or the answer was taken before: then the caller asks anew.
    std::optional<std::string> TakeServerVersion();

    // Ends the work early: waiting calls return at once, transfers end soon after.
    void Abandon();

  private:
    void Run(const DeploymentSettings& settings);

    std::string baseAddress_;
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> versionStopped_{false};  // abandoned, or the check did not find the portal
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool checked_ = false;
    bool answered_ = false;
    std::exception_ptr checkError_;
    bool versionSettled_ = false;  // the query has answered, or will not be made
    bool versionTaken_ = false;
    std::optional<std::string> version_;
    std::exception_ptr versionError_;
    std::thread thread_;
};

// For the update check: the version answer of queries when they made one (waiting for it),
// otherwise a query made at that point. queries and settings must outlive the function.
std::function<std::string()> ServerVersionFrom(PortalStartQueries& queries,
                                               const DeploymentSettings& settings);

}  // namespace velka
