#pragma once
// SHA-256 digests through OpenSSL, and comparing them as hexadecimal text.
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// An incremental SHA-256 digest; feed pieces in order, then take the digest once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view piece);
    // The digest as 64 lower-case hexadecimal characters. Call once.
    std::string hex_digest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The SHA-256 digest of data as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

// Two texts equal when they are of one length and differ only in ASCII letter case.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

} // namespace velmora
