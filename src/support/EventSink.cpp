#include "support/EventSink.h"

#include <syslog.h>

#include <atomic>

namespace velka {

namespace {

SyslogEventSink& DefaultSink() {
    static SyslogEventSink sink;
    return sink;
}

std::atomic<EventSink*> g_sink{nullptr};

}  // namespace

void SyslogEventSink::ReportError(const std::string& text) {
    openlog("velkapc", LOG_NDELAY, LOG_USER);
    syslog(LOG_ERR, "event 9999: %s", text.c_str());
    closelog();
}

void ReportEvent(const std::string& text) {
    try {
        EventSink* sink = g_sink.load();
        (sink != nullptr ? *sink : DefaultSink()).ReportError(text);
    } catch (...) {
        // A report that cannot be made is dropped, as an unregistered event source would be.
    }
}

EventSink* SetEventSink(EventSink* sink) {
    return g_sink.exchange(sink);
}

}  // namespace velka
