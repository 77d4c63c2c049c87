#pragma once

#include <string>

namespace velka {

// Where the logger reports its own failures. The real sink is syslog; tests install a recorder.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void ReportError(const std::string& text) = 0;
};

// syslog: ident "velkapc", facility user, priority error, message "event 9999: " + text.
class SyslogEventSink : public EventSink {
  public:
    void ReportError(const std::string& text) override;
};

// Reports through the installed sink (syslog unless replaced). Never throws.
void ReportEvent(const std::string& text);

// Installs a sink and returns the previous one; nullptr restores syslog.
EventSink* SetEventSink(EventSink* sink);

}  // namespace velka
