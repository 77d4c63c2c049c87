/*
 * Writes and reads the store file: the magic "VELKACS1", a 4-byte entry count, then for each entry
 * a 4-byte DER length, the DER bytes, a 2-byte key name length and the key name, all numbers
 * big-endian. Reader walks a view of the input, and each of its calls either consumes exactly what
 * it read or fails without consuming anything.
 */
#include "certificates/StoreFileFormat.h"

#include <cstdint>

namespace velka {

namespace {

constexpr std::string_view kMagic = "VELKACS1";

// Most significant byte first: value 0x0102 with two bytes gives 0x01 then 0x02.
void PutNumber(std::string& out, uint32_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

class Reader {
  public:
    // The view points into the caller's bytes, which must outlive the Reader.
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    bool Number(int bytes, uint32_t& value) {
        if (rest_.size() < static_cast<size_t>(bytes)) {
            return false;
        }
        value = 0;
        for (int i = 0; i < bytes; ++i) {
            value = (value << 8) | static_cast<unsigned char>(rest_[static_cast<size_t>(i)]);
        }
        rest_.remove_prefix(static_cast<size_t>(bytes));
        return true;
    }

    bool Text(uint32_t length, std::string& text) {
        if (rest_.size() < length) {
            return false;
        }
        // The text is copied, so parsed entries do not depend on the input.
        text.assign(rest_.substr(0, length));
        rest_.remove_prefix(length);
        return true;
    }

    bool Skip(std::string_view expected) {
        if (!rest_.starts_with(expected)) {
            return false;
        }
        rest_.remove_prefix(expected.size());
        return true;
    }

    bool AtEnd() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

}  // namespace

// One entry with 3 DER bytes and the key name "k" makes 8 + 4 + 4 + 3 + 2 + 1 = 22 bytes.
std::string SerializeStoreFile(const std::vector<StoreCertificate>& certificates) {
    size_t size = kMagic.size() + 4;
    for (const StoreCertificate& certificate : certificates) {
        // Six bytes for the two length fields of each entry.
        size += 6 + certificate.Der().size() + certificate.KeyName().size();
    }
    std::string out;
    out.reserve(size);
    out.append(kMagic);
    PutNumber(out, static_cast<uint32_t>(certificates.size()), 4);
    for (const StoreCertificate& certificate : certificates) {
        PutNumber(out, static_cast<uint32_t>(certificate.Der().size()), 4);
        out.append(certificate.Der());
        PutNumber(out, static_cast<uint32_t>(certificate.KeyName().size()), 2);
        out.append(certificate.KeyName());
    }
    return out;
}

std::optional<std::vector<StoreCertificate>> ParseStoreFile(std::string_view bytes) {
    Reader reader(bytes);
    uint32_t count = 0;
    // Zero entries is valid: the magic plus four zero bytes parses to an empty list.
    if (!reader.Skip(kMagic) || !reader.Number(4, count)) {
        return std::nullopt;
    }
    std::vector<StoreCertificate> certificates;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t derLength = 0;
        uint32_t keyNameLength = 0;
        std::string der;
        std::string keyName;
        if (!reader.Number(4, derLength) || !reader.Text(derLength, der) ||
            !reader.Number(2, keyNameLength) || !reader.Text(keyNameLength, keyName)) {
            return std::nullopt;
        }
        certificates.emplace_back(std::move(der), std::move(keyName));
    }
    // Trailing bytes after the last counted entry reject the whole file.
    if (!reader.AtEnd()) {
        return std::nullopt;
    }
    return certificates;
}

}  // namespace velka
