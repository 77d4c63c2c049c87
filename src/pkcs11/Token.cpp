/*
 * Keeps one object list built from the store reader and answers lookups by handle, all under one
 * mutex. CatchUp rebuilds the list only when the reader's look has changed. Handles come from an
 * identity map that only grows, so a rebuilt object with the same identity gets its old handle
 * back.
 */
#include "pkcs11/Token.h"

namespace velka::pkcs11 {

Token::Token(StoreReader reader) : reader_(std::move(reader)) {}

uint64_t Token::CatchUp() {
    const std::lock_guard lock(mutex_);
    ReloadLocked();
    return generation_;
}

void Token::ReloadLocked() {
    // The look comes first: a change during the read makes the next look differ again.
    StoreReader::Look look = reader_.LookNow();
    // Equal looks mean nothing changed since the last successful read, so the objects, handles and
    // generation stay as they are.
    if (lastLook_ && *lastLook_ == look) {
        return;
    }
    std::optional<std::vector<StoreReader::Entry>> entries = reader_.Read();
    if (!entries) {
        return;  // the store is busy or damaged now: keep what was read before, try again later
    }
    objects_ = BuildTokenObjects(*entries);
    handles_.clear();
    byHandle_.clear();
    for (size_t i = 0; i < objects_.size(); ++i) {
        // An identity seen before reuses its handle; a new one takes nextHandle_. Handles
        // therefore run 1, 2, 3 and never pass to another identity.
        auto [known, added] = handleOf_.try_emplace(objects_[i].identity, nextHandle_);
        if (added) {
            ++nextHandle_;
        }
        handles_.push_back(known->second);
        byHandle_[known->second] = i;
    }
    lastLook_ = std::move(look);
    ++generation_;
}

std::vector<CK_OBJECT_HANDLE> Token::Find(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    const std::lock_guard lock(mutex_);
    std::vector<CK_OBJECT_HANDLE> found;
    for (size_t i = 0; i < objects_.size(); ++i) {
        if (MatchesTemplate(objects_[i], attributes, count)) {
            found.push_back(handles_[i]);
        }
    }
    return found;
}

std::optional<TokenObject> Token::Object(CK_OBJECT_HANDLE handle) {
    const std::lock_guard lock(mutex_);
    const auto found = byHandle_.find(handle);
    if (found == byHandle_.end()) {
        return std::nullopt;
    }
    return objects_[found->second];
}

bool Token::Visit(CK_OBJECT_HANDLE handle, const std::function<void(const TokenObject&)>& visit) {
    const std::lock_guard lock(mutex_);
    const auto found = byHandle_.find(handle);
    if (found == byHandle_.end()) {
        return false;
    }
    visit(objects_[found->second]);
    return true;
}

size_t Token::ObjectCount() {
    const std::lock_guard lock(mutex_);
    return objects_.size();
}

}  // namespace velka::pkcs11
