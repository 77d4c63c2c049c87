/*
 * Takes an advisory flock on the store's lock file, shared or exclusive, by repeating a
 * non-blocking request with a growing pause until a deadline. The two public entries differ only
 * in how the file is opened. Take owns the descriptor and hands it to the returned StoreLock, so
 * the lock lasts as long as that object.
 */
#include "certstore/StoreLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <thread>

namespace velka {

std::optional<StoreLock> StoreLock::Acquire(const std::string& lockFilePath, Mode mode) {
    // O_NOFOLLOW makes the open fail on a symbolic link at the lock path, so the lock is never
    // taken on some other file.
    return Take(
        UniqueFd(::open(lockFilePath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)),
        mode, kWaitLimit);
}

std::optional<StoreLock> StoreLock::AcquireExisting(const std::string& lockFilePath, Mode mode,
                                                    std::chrono::milliseconds waitLimit) {
    // With no O_CREAT, a missing lock file makes open fail, and Take then returns nothing.
    return Take(UniqueFd(::open(lockFilePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), mode,
                waitLimit);
}

std::optional<StoreLock> StoreLock::Take(UniqueFd fd, Mode mode,
                                         std::chrono::milliseconds waitLimit) {
    if (!fd) {
        return std::nullopt;
    }
    const int operation = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    auto pause = std::chrono::microseconds(200);
    // Polling instead of a blocking flock keeps the wait bounded without signals.
    while (::flock(fd.get(), operation) != 0) {
        // EINTR is retried and any other error fails at once. The deadline is checked only after a
        // failed try, so even a zero wait limit gets one attempt.
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        // The sleeps run 200, 400, 800 … 12800 µs, then stay at the 20 ms cap.
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    return StoreLock(std::move(fd));
}

}  // namespace velka
