#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velka {

// Every status code the page can receive, with its message in one table (StatusCodes.cpp).
enum class StatusCode : int32_t {
    Success = 0,
    Exception = 9999,
    ParameterError = 1211000,
    IdentifyNoFailed = 1212001,
    NoFile = 1212010,
    NoReadPermission = 1212011,
    PfxReadFailed = 1212012,
    PfxWrongPassword = 1212013,
    PfxParseFailed = 1212014,
    SavePathInvalid = 1212015,
    UserCancelled = 1213000,
    FileWriteFailed = 1214001,
    DeleteFailed = 1214002,
    CreateFolderFailed = 1214003,
    Base64DecodeFailed = 1214010,
    OpenMyStoreFailed = 1214100,
    OpenCaStoreFailed = 1214101,
    OpenRootStoreFailed = 1214102,
    FilterMatchFailed = 1214104,
    SerialMismatch = 1214105,
    Pkcs12EncodeFailed = 1214107,
    KeyNotExportable = 1214108,
    StoreCertNotFound = 1214109,
    PfxCompareFailed = 1214110,
    PfxPasswordChangeFailed = 1214111,
};

// One row of the status table: a code and its message as UTF-8.
struct StatusEntry {
    StatusCode code;
    const char* utf8;
};

// Every code with its message, in the order of the enum.
std::span<const StatusEntry> StatusTable();

// The message of a code as UTF-8, as it is written in the table. An unknown code gives the
// message of StatusCode::Exception.
const char* StatusMessageUtf8(StatusCode code);

}  // namespace velka
