#pragma once

#include <chrono>
#include <string>

namespace velka {

// The start check between a client that has just swapped in a new executable and that
// executable's first start. The previous version hands the new process one end of a Unix socket
// pair (its descriptor number in VELKAPC_START_REPORT_FD); once the new process has its
// settings, its log, its window and its browser engine, and before it waits on the network, it
// writes "started" and the previous version answers "ok".
// A socket rather than a file: the previous version learns at once when the new process dies
// (its end closes), nothing is left behind for a later start to misread, no other process can
// report in its place, and the answer lets the new process know that its report counted before
// it removes the kept copy of the previous executable.
inline constexpr char kStartReportVariable[] = "VELKAPC_START_REPORT_FD";

// How the start of a new executable went.
struct StartCheck {
    int error = 0;          // errno when it could not be started at all; then nothing ran
    bool reported = false;  // it reported its start in time, and was answered
    std::string failure;    // otherwise why not, for the log
};

// Old side: starts the executable (no arguments, the same environment and working folder, no
// descriptors beyond the standard three and the report channel) and waits up to limit for its
// report. A process that has not reported by then is killed, so that it cannot come up later
// beside the restored previous version.
StartCheck StartAndAwaitReport(const std::string& executable, std::chrono::milliseconds limit);

// New side: takes the report channel a previous version handed to this process, if any, and
// keeps it from every process this one starts. Call it first thing in main, before any thread.
void TakeStartReportChannel();

// New side: reports that this start came up. True when the previous version took the report,
// so that this is a confirmed start of a new version; false when nobody asked for a report, the
// previous version no longer waits for it, or the report was made before (the channel is used
// once). Call it from one thread.
bool ReportGoodStart();

// New side: whether an earlier ReportGoodStart of this process was taken.
bool StartWasConfirmed();

}  // namespace velka
