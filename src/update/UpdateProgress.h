#pragma once

#include <cstdint>
#include <string>

namespace velka {

// What the user sees of an update while it runs. Its calls come from the thread that runs the
// update check, which need not be the window's: a window forwards them to its own thread.
// The defaults show nothing and never cancel.
class UpdateProgress {
  public:
    virtual ~UpdateProgress() = default;

    // The newer version (as the portal announced it) is about to be downloaded.
    virtual void DownloadStarting(const std::string& version) { (void)version; }

    // Bytes received so far and the size the server announced (0 when it did not say).
    virtual void DownloadProgressed(uint64_t received, uint64_t total) {
        (void)received;
        (void)total;
    }

    // True once the user has asked to stop the download. Asked while it runs.
    virtual bool CancelRequested() { return false; }

    // The download is complete; it is now checked, swapped in and started, which cannot be
    // cancelled.
    virtual void Installing() {}
};

}  // namespace velka
