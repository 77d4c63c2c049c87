/*
 * Tests the status table and the types that carry its codes. Each code has one row whose UTF-8
 * message survives a round trip through Big5. RequestStatus starts at code 0 with the success
 * message. Result holds either a value or a failure code, and Outcome carries a code alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "status/RequestStatus.h"
#include "status/Result.h"
#include "status/StatusCodes.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

TEST(StatusCodes, EveryMessageHasABig5Form) {
    for (const StatusEntry& entry : StatusTable()) {
        // Converting to Big5 and back must give the same text, which shows every message can be
        // shown in Big5.
        EXPECT_EQ(Big5ToUtf8(Utf8ToBig5(StatusMessageUtf8(entry.code))),
                  StatusMessageUtf8(entry.code))
            << static_cast<int>(entry.code);
    }
}

TEST(StatusCodes, EachCodeHasItsOwnRow) {
    std::set<StatusCode> seen;
    for (const StatusEntry& entry : StatusTable()) {
        // The second member of insert's result is false for a code already seen.
        EXPECT_TRUE(seen.insert(entry.code).second) << static_cast<int>(entry.code);
        EXPECT_STREQ(StatusMessageUtf8(entry.code), entry.utf8) << static_cast<int>(entry.code);
    }
}

TEST(StatusCodes, FreshStatusIsSuccess) {
    RequestStatus status;
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(status.errorMsg, "成功");
    status.SetStatus(StatusCode::UserCancelled);
    // Setting a code updates both the number and the message.
    EXPECT_EQ(status.errorCode, 1213000);
    EXPECT_EQ(status.errorMsg, "使用者取消");
}

TEST(Result, CarriesTheValueOrTheFailure) {
    Result<std::unique_ptr<int>> value = std::make_unique<int>(7);
    ASSERT_TRUE(value.Succeeded());
    EXPECT_EQ(value.Status(), StatusCode::Success);
    EXPECT_EQ(**value, 7);
    // A unique_ptr cannot be copied, so dereferencing the moved Result must hand over ownership.
    const std::unique_ptr<int> taken = *std::move(value);  // a value that can only move
    EXPECT_EQ(*taken, 7);

    const Result<std::string> failed = StatusCode::PfxWrongPassword;
    // A Result converts to false when it holds a failure code.
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.Status(), StatusCode::PfxWrongPassword);
    EXPECT_EQ(failed.value_or("fallback"), "fallback");

    EXPECT_TRUE(Outcome(StatusCode::Success));
    EXPECT_EQ(Outcome(StatusCode::DeleteFailed).Status(), StatusCode::DeleteFailed);
    // Outcome is true only for Success.
    EXPECT_FALSE(Outcome(StatusCode::DeleteFailed));
}

}  // namespace
}  // namespace velka
