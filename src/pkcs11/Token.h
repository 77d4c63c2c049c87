#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "certstore/StoreReader.h"
#include "pkcs11/TokenObjects.h"

namespace velka::pkcs11 {

// The user's certificate stores as one token's objects. Before each answer the caller asks it to
// catch up: when the store's files changed since the last read, it reads them again (under the
// store's shared lock), so an import or a removal shows without a restart. An object keeps its
// handle while the module is loaded; the handle of one that went away answers as invalid. Safe
// to use from any thread.
class Token {
  public:
    explicit Token(StoreReader reader);

    // Reads the store again when its files changed since the last read. The generation of the
    // objects now: it grows with each read that found the store changed.
    uint64_t CatchUp();

    // Handles of the objects that match the template, in object order.
    std::vector<CK_OBJECT_HANDLE> Find(const CK_ATTRIBUTE* attributes, CK_ULONG count);

    // A copy of the object behind a handle; nothing for a handle of no object (now).
    std::optional<TokenObject> Object(CK_OBJECT_HANDLE handle);
    // Lets visit see the object behind the handle, under the token's lock; false (without a
    // visit) for a handle of no object.
    bool Visit(CK_OBJECT_HANDLE handle, const std::function<void(const TokenObject&)>& visit);

    size_t ObjectCount();

    const StoreReader& Reader() const { return reader_; }

  private:
    void ReloadLocked();

    StoreReader reader_;
    std::mutex mutex_;
    std::optional<StoreReader::Look> lastLook_;
    std::vector<TokenObject> objects_;
    std::vector<CK_OBJECT_HANDLE> handles_;  // of objects_, index for index
    std::map<CK_OBJECT_HANDLE, size_t> byHandle_;
    std::map<std::string, CK_OBJECT_HANDLE> handleOf_;  // every identity ever seen
    CK_OBJECT_HANDLE nextHandle_ = 1;
    uint64_t generation_ = 0;
};

}  // namespace velka::pkcs11
