#pragma once

#include <string>

namespace velka {

// The embedded browser as the bridge and the start sequence see it. The Qt shell implements it;
// tests use a recording fake.
class BrowserView {
  public:
    virtual ~BrowserView() = default;

    // Delivers a JSON text to the page, which receives the parsed value as event.data.
    virtual void PostWebMessageAsJson(const std::string& json) = 0;

    // Starts loading the address; false when loading could not start.
    virtual bool Navigate(const std::string& url) = 0;

    // Runs a script in the current document, without waiting for its result.
    virtual void ExecuteScript(const std::string& script) = 0;
};

// One message from the page, as the browser delivered it.
struct WebMessage {
    bool isString = false;  // false when the page posted a JSON value instead of a string
    std::string text;       // UTF-8, meaningful only when isString
    std::string origin;     // scheme://host[:port] of the document that sent it
};

// Where a page message is served: inside the browser's delivery of it, or on a turn of the event
// loop of its own, where a dialog, a navigation or the window's close cannot disturb the delivery.
enum class MessageTurn { InDelivery, OwnTurn };

}  // namespace velka
