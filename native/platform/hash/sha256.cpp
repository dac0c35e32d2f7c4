/*
 * Hashes a whole byte span in one OpenSSL EVP call and calls stop when that fails or yields other
 * than 32 bytes.
 */
#include "platform/hash/sha256.hpp"

#include <openssl/evp.h>

#include "base/stop.hpp"

namespace alder::hash {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
        stop("SHA-256 digest failed");
    return out;
}

}  // namespace alder::hash
