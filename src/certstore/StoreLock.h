#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/UniqueFd.h"

namespace velka {

// The lock that every process of the user takes on the certificate store: shared while reading
// it, exclusive for a whole read-modify-write. It is an advisory lock on one file of the store
// folder, released when the object goes away or the process ends, so a crashed process never
// leaves the store locked.
class StoreLock {
  public:
    enum class Mode { Shared, Exclusive };

    // How long a request waits for another process before it gives up; long enough for any
    // real change, short enough that a hung peer cannot freeze the window.
    static constexpr std::chrono::seconds kWaitLimit{10};

    // Opens (creating it 0600 if needed) and locks the file. Nothing when the file cannot be
    // opened or the lock is not granted within the wait limit.
    static std::optional<StoreLock> Acquire(const std::string& lockFilePath, Mode mode);

    // The same on a lock file that exists already, opened for reading only: for a reader that
    // must not create anything, waiting at most waitLimit. Nothing also when there is no lock
    // file.
    static std::optional<StoreLock> AcquireExisting(const std::string& lockFilePath, Mode mode,
                                                    std::chrono::milliseconds waitLimit);

  private:
    static std::optional<StoreLock> Take(UniqueFd fd, Mode mode,
                                         std::chrono::milliseconds waitLimit);
    explicit StoreLock(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

}  // namespace velka
