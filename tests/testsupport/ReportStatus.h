#pragma once

#include <utility>

#include "status/RequestStatus.h"
#include "status/Result.h"

namespace velka::test {

// Copies an operation's status into the request status, as a handler does before it replies,
// and hands the result on.
template <typename T>
Result<T> Report(RequestStatus& status, Result<T> result) {
    status.SetStatus(result.Status());
    return result;
}

}  // namespace velka::test
