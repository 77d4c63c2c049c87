/*
 * Runs the start's connection check and version query on background threads and hands their
 * answers to the waiting start thread. Run publishes results under mutex_ and wakes waiters
 * through changed_. PortalAnswered and TakeServerVersion block on that condition until a result is
 * settled or Abandon is called. The atomics abandoned_ and versionStopped_ are handed to the HTTP
 * clients so that transfers end early. The destructor abandons the work and joins the thread.
 */
#include "portal/PortalStartQueries.h"

#include "portal/ConnectionCheck.h"
#include "portal/PortalAddresses.h"
#include "portal/VersionQueries.h"
#include "settings/DeploymentSettings.h"
#include "support/HttpClient.h"
#include "support/StartTiming.h"
#include "support/TextEncoding.h"

namespace velka {

PortalStartQueries::PortalStartQueries(const DeploymentSettings& settings)
    : baseAddress_(StripUtf8Blanks(PortalBaseAddress(settings))) {
    // The thread starts in the constructor body, after every member is constructed, because Run
    // uses them at once.
    thread_ = std::thread([this, &settings] { Run(settings); });
}

PortalStartQueries::~PortalStartQueries() {
    Abandon();
    thread_.join();
}

void PortalStartQueries::Run(const DeploymentSettings& settings) {
    // The version query runs beside the check, on a connection of its own: the start waits for
    // both, and one after the other they took the sum of two round trips. Its answer counts only
    // once the check has found the portal; otherwise it is stopped and dropped.
    std::optional<std::string> version;
    std::exception_ptr versionError;
    // This thread is joined before Run returns, so the locals it captures by reference stay valid.
    std::thread versionQuery([&] {
        StartStep step("version query (background)");
        try {
            HttpClient client(settings.portalTrustAnchorPath);
            client.AbandonWhen(&versionStopped_);
            version = QueryServerVersion(settings, client);
        } catch (...) {
            versionError = std::current_exception();
        }
    });

    bool answered = false;
    std::exception_ptr checkError;
    {
        StartStep step("connection check (background)");
        try {
            HttpClient client(settings.portalTrustAnchorPath);
            client.AbandonWhen(&abandoned_);
            answered = CheckPortalConnection(baseAddress_, settings.portalTrustAnchorPath,
                                             client.handle(), &abandoned_);
        } catch (...) {
            checkError = std::current_exception();
        }
    }
    const bool query = answered && !abandoned_;
    if (!query) {
        versionStopped_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        checked_ = true;
        answered_ = answered;
        checkError_ = checkError;
        // When the version answer will not count, it is marked settled here while version_ and
        // versionError_ are still empty, so TakeServerVersion returns nothing without waiting for
        // the join.
        versionSettled_ = !query;
    }
    // Waiters for the check are woken before the version query is joined, so PortalAnswered never
    // waits on that query.
    changed_.notify_all();
    versionQuery.join();
    if (!query) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        version_ = std::move(version);
        versionError_ = versionError;
        versionSettled_ = true;
    }
    changed_.notify_all();
}

bool PortalStartQueries::ConnectionChecked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checked_ || abandoned_;
}

bool PortalStartQueries::PortalAnswered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return checked_ || abandoned_; });
    // If the work was abandoned before the check finished, the answer is false, whatever the check
    // would have found.
    if (!checked_) {
        return false;
    }
    if (checkError_) {
        std::rethrow_exception(checkError_);
    }
    return answered_;
}

std::optional<std::string> PortalStartQueries::TakeServerVersion() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return versionSettled_ || abandoned_; });
    // The answer can be taken once; a second call returns nothing and the caller queries anew.
    if (!versionSettled_ || versionTaken_ || (!version_ && !versionError_)) {
        return std::nullopt;
    }
    versionTaken_ = true;
    if (versionError_) {
        std::rethrow_exception(versionError_);
    }
    return version_;
}

void PortalStartQueries::Abandon() {
    {
        // The flags are set under the mutex so that a waiter cannot test its predicate, miss the
        // change and then sleep through the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
        versionStopped_ = true;
    }
    changed_.notify_all();
}

std::function<std::string()> ServerVersionFrom(PortalStartQueries& queries,
                                               const DeploymentSettings& settings) {
    return [&queries, &settings] {
        StartStep step("version answer");
        std::optional<std::string> answer = queries.TakeServerVersion();
        // When queries give no answer, a fresh query on a new client runs here, and any exception
        // it throws passes to the caller.
        return answer ? std::move(*answer) : QueryServerVersion(settings);
    };
}

}  // namespace velka
