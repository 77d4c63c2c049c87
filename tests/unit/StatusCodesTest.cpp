#include <gtest/gtest.h>

#include "status/RequestStatus.h"
#include "status/StatusCodes.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

TEST(StatusCodes, EveryMessageHasABig5Form) {
    for (StatusCode code : {StatusCode::Success,
                            StatusCode::Exception,
                            StatusCode::ParameterError,
                            StatusCode::IdentifyNoFailed,
                            StatusCode::NoFile,
                            StatusCode::NoReadPermission,
                            StatusCode::PfxReadFailed,
                            StatusCode::PfxWrongPassword,
                            StatusCode::PfxParseFailed,
                            StatusCode::SavePathInvalid,
                            StatusCode::UserCancelled,
                            StatusCode::FileWriteFailed,
                            StatusCode::DeleteFailed,
                            StatusCode::CreateFolderFailed,
                            StatusCode::Base64DecodeFailed,
                            StatusCode::OpenMyStoreFailed,
                            StatusCode::OpenCaStoreFailed,
                            StatusCode::OpenRootStoreFailed,
                            StatusCode::FilterMatchFailed,
                            StatusCode::SerialMismatch,
                            StatusCode::Pkcs12EncodeFailed,
                            StatusCode::KeyNotExportable,
                            StatusCode::StoreCertNotFound,
                            StatusCode::PfxCompareFailed,
                            StatusCode::PfxPasswordChangeFailed}) {
        EXPECT_EQ(Big5ToUtf8(StatusMessageBig5(code)), StatusMessageUtf8(code))
            << static_cast<int>(code);
    }
}

TEST(StatusCodes, FreshStatusIsSuccess) {
    RequestStatus status;
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(status.errorMsg, "\xA6\xA8\xA5\x5C");
    status.SetStatus(StatusCode::UserCancelled);
    EXPECT_EQ(status.errorCode, 1213000);
    EXPECT_EQ(Big5ToUtf8(status.errorMsg), "使用者取消");
}

}  // namespace
}  // namespace velka
