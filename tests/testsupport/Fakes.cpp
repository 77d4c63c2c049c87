#include "Fakes.h"

#include <gtest/gtest.h>

namespace velka::test {

std::optional<std::string> ScriptedUserInterface::RunLocationDialog(
    const LocationDialogSetup& setup) {
    dialogSetups.push_back(setup);
    if (dialogAnswers.empty()) {
        ADD_FAILURE() << "location dialog opened but the test scripted no answer";
        return std::nullopt;
    }
    auto answer = dialogAnswers.front();
    dialogAnswers.pop_front();
    return answer;
}

RecordingEventSink::RecordingEventSink() : previous_(SetEventSink(this)) {}

RecordingEventSink::~RecordingEventSink() {
    SetEventSink(previous_);
}

WebMessage PageString(const std::string& text, const std::string& origin) {
    return WebMessage{true, text, origin};
}

}  // namespace velka::test
