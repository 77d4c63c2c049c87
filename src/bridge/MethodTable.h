#pragma once

#include <vector>

#include "bridge/Reply.h"

namespace velka {

struct BridgeRequest;

// A page method: does the request's work and returns what the page gets; the frame posts it.
using MethodHandler = Reply (*)(BridgeRequest&);

struct MethodEntry {
    const char* name;
    MethodHandler handler;
    // May open a dialog, navigate the page or close the window: served on a turn of its own.
    bool usesWindow = false;
};

// The page's methods in routing order.
const std::vector<MethodEntry>& MethodTable();

}  // namespace velka
