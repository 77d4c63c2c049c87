/*
 * Converts a store's certificate list to and from a flat big-endian byte format. The format is the
 * eight-byte magic, a 4-byte count, then for each entry a 4-byte DER length, the DER, a 2-byte
 * key-name length and the key name. SerializeStoreFile computes the whole size first and fills the
 * buffer with Writer. ParseStoreFile walks the bytes with Reader, and every Reader step checks the
 * remaining length and fails instead of reading past the end.
 */
#include "certstore/StoreFileFormat.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace velka {

namespace {

constexpr std::string_view kMagic = "VELKACS1";

// Fills a buffer that was sized for everything in advance.
class Writer {
  public:
    explicit Writer(size_t size) : bytes_(size) {}

    // Writes the low bytes of value, most significant first: value 0x0102 gives 01 02 with bytes 2
    // and 00 00 01 02 with bytes 4. There must be room for that many bytes at position_.
    void Number(uint32_t value, int bytes) {
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
            bytes_[position_++] = static_cast<unsigned char>((value >> shift) & 0xff);
        }
    }

    template <typename Bytes>
    void Append(const Bytes& bytes) {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<ptrdiff_t>(position_));
        position_ += bytes.size();
    }

    // Moves the buffer out; the Writer holds nothing afterwards.
    std::vector<unsigned char> Take() { return std::move(bytes_); }

  private:
    std::vector<unsigned char> bytes_;
    size_t position_ = 0;
};

class Reader {
  public:
    explicit Reader(std::span<const unsigned char> bytes) : rest_(bytes) {}

    // The inverse of Writer::Number; with bytes at most 4 the value fits in uint32_t.
    bool Number(int bytes, uint32_t& value) {
        if (rest_.size() < static_cast<size_t>(bytes)) {
            return false;
        }
        value = 0;
        for (int i = 0; i < bytes; ++i) {
            value = (value << 8) | rest_[static_cast<size_t>(i)];
        }
        rest_ = rest_.subspan(static_cast<size_t>(bytes));
        return true;
    }

    // assign serves both the DER vector and the key-name string.
    template <typename Bytes>
    bool Take(uint32_t length, Bytes& bytes) {
        if (rest_.size() < length) {
            return false;
        }
        bytes.assign(rest_.begin(), rest_.begin() + length);
        rest_ = rest_.subspan(length);
        return true;
    }

    // Consumes the expected bytes only when they all match, so a failed check leaves the position
    // unchanged.
    bool Skip(std::string_view expected) {
        if (rest_.size() < expected.size() ||
            !std::equal(expected.begin(), expected.end(), rest_.begin())) {
            return false;
        }
        rest_ = rest_.subspan(expected.size());
        return true;
    }

    bool AtEnd() const { return rest_.empty(); }

  private:
    std::span<const unsigned char> rest_;
};

}  // namespace

std::vector<unsigned char> SerializeStoreFile(const std::vector<StoreCertificate>& certificates) {
    // The 6 per entry is the 4-byte DER length plus the 2-byte key-name length. One entry with 300
    // DER bytes and a 5-byte key name gives 8 + 4 + 6 + 300 + 5 = 323 bytes.
    size_t size = kMagic.size() + 4;
    for (const StoreCertificate& certificate : certificates) {
        size += 6 + certificate.Der().size() + certificate.KeyName().size();
    }
    Writer writer(size);
    writer.Append(kMagic);
    writer.Number(static_cast<uint32_t>(certificates.size()), 4);
    for (const StoreCertificate& certificate : certificates) {
        writer.Number(static_cast<uint32_t>(certificate.Der().size()), 4);
        writer.Append(certificate.Der());
        writer.Number(static_cast<uint32_t>(certificate.KeyName().size()), 2);
        writer.Append(certificate.KeyName());
    }
    return writer.Take();
}

std::optional<std::vector<StoreCertificate>> ParseStoreFile(std::span<const unsigned char> bytes) {
    Reader reader(bytes);
    uint32_t count = 0;
    // The magic is compared byte for byte, without any terminating null.
    if (!reader.Skip(kMagic) || !reader.Number(4, count)) {
        return std::nullopt;
    }
    std::vector<StoreCertificate> certificates;
    // Entries are read one at a time, so a huge count on a short file fails at the first missing
    // length instead of being trusted up front.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t derLength = 0;
        uint32_t keyNameLength = 0;
        std::vector<unsigned char> der;
        std::string keyName;
        if (!reader.Number(4, derLength) || !reader.Take(derLength, der) ||
            !reader.Number(2, keyNameLength) || !reader.Take(keyNameLength, keyName)) {
            return std::nullopt;
        }
        certificates.emplace_back(std::move(der), std::move(keyName));
    }
    // Bytes after the last counted entry also reject the file.
    if (!reader.AtEnd()) {
        return std::nullopt;
    }
    return certificates;
}

}  // namespace velka
