/*
 * Checks the status table and RequestStatus. Each message survives conversion to Big5 and back,
 * and each code has one row whose text matches StatusMessageUtf8. A new RequestStatus starts at
 * success until SetStatus sets a code and its message.
 */
#include <gtest/gtest.h>

#include <set>

#include "status/RequestStatus.h"
#include "status/StatusCodes.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

TEST(StatusCodes, EveryMessageHasABig5Form) {
    for (const StatusEntry& entry : StatusTable()) {
        EXPECT_EQ(Big5ToUtf8(Utf8ToBig5(StatusMessageUtf8(entry.code))),
                  StatusMessageUtf8(entry.code))
            << static_cast<int>(entry.code);
    }
}

TEST(StatusCodes, EachCodeHasItsOwnRow) {
    std::set<StatusCode> seen;
    for (const StatusEntry& entry : StatusTable()) {
        EXPECT_TRUE(seen.insert(entry.code).second) << static_cast<int>(entry.code);
        EXPECT_STREQ(StatusMessageUtf8(entry.code), entry.utf8) << static_cast<int>(entry.code);
    }
}

TEST(StatusCodes, FreshStatusIsSuccess) {
    RequestStatus status;
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(status.errorMsg, "成功");
    // SetStatus sets the number and the message together.
    status.SetStatus(StatusCode::UserCancelled);
    EXPECT_EQ(status.errorCode, 1213000);
    EXPECT_EQ(status.errorMsg, "使用者取消");
}

}  // namespace
}  // namespace velka
