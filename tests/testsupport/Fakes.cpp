/*
 * Implements the scripted fakes. Each dialog, question and keyring unlock takes the next answer
 * from the front of its queue and records what was asked, so a test can check the calls in order.
 * Window calls first check that they run outside the browser's delivery. The recording sink
 * installs itself on construction and puts back the previous sink on destruction, so sinks nest in
 * stack order.
 */
#include "Fakes.h"

#include <gtest/gtest.h>

namespace velka::test {

std::optional<std::string> ScriptedUserInterface::RunLocationDialog(
    const LocationDialogSetup& setup) {
    ExpectOutsideDelivery();
    dialogSetups.push_back(setup);
    // An empty script fails the test instead of crashing, and the dialog then acts as if
    // cancelled.
    if (dialogAnswers.empty()) {
        ADD_FAILURE() << "location dialog opened but the test scripted no answer";
        return std::nullopt;
    }
    auto answer = dialogAnswers.front();
    dialogAnswers.pop_front();
    return answer;
}

bool ScriptedUserInterface::AskYesNo(const std::string& question) {
    ExpectOutsideDelivery();
    questions.push_back(question);
    // An unscripted question fails the test and then counts as No.
    if (questionAnswers.empty()) {
        ADD_FAILURE() << "question asked but the test scripted no answer: " << question;
        return false;
    }
    const bool answer = questionAnswers.front();
    questionAnswers.pop_front();
    return answer;
}

// Keeps the sink that SetEventSink returned, and the destructor hands it back.
RecordingEventSink::RecordingEventSink() : previous_(SetEventSink(this)) {}

RecordingEventSink::~RecordingEventSink() {
    SetEventSink(previous_);
}

WebMessage PageString(const std::string& text, const std::string& origin) {
    return WebMessage{true, text, origin};
}

// Checks run in this order: availability, then presence, then unlock. A missing item returns
// NotFound without a prompt, so prompts are counted only for items that exist.
SecretKeyring::Answer ScriptedKeyring::Lookup(const std::string& storeFolder, std::string& secret) {
    if (!available) {
        return Answer::Unavailable;
    }
    const auto found = items.find(storeFolder);
    if (found == items.end()) {
        return Answer::NotFound;
    }
    if (!Unlocked()) {
        return Answer::Declined;
    }
    secret = found->second;
    return Answer::Found;
}

SecretKeyring::Answer ScriptedKeyring::Add(const std::string& storeFolder,
                                           const std::string& secret) {
    if (!available) {
        return Answer::Unavailable;
    }
    // An existing item wins: Found is returned without a prompt and without overwriting its
    // secret.
    if (items.contains(storeFolder)) {
        return Answer::Found;
    }
    if (!Unlocked()) {
        return Answer::Declined;
    }
    // beforeCreate may insert the same item itself, as another process could. try_emplace then
    // keeps that item's secret and still reports Found.
    if (beforeCreate) {
        beforeCreate();
    }
    items.try_emplace(storeFolder, secret);
    return Answer::Found;
}

bool ScriptedKeyring::Unlocked() {
    if (!locked) {
        return true;
    }
    ++prompts;
    // With answers {false, true}, the first prompt declines and the keyring stays locked, the
    // second unlocks it, and later calls pass without a prompt. An empty queue declines but still
    // counts a prompt.
    const bool accepted = !unlockAnswers.empty() && unlockAnswers.front();
    if (!unlockAnswers.empty()) {
        unlockAnswers.pop_front();
    }
    locked = !accepted;
    return accepted;
}

}  // namespace velka::test
