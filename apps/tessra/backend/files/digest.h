// The backend's SHA-256 over a stream of bytes and its hex form of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <mbedtls/sha256.h>

namespace tessra::files {

// Bytes to lower-case hex, two digits per byte.
std::string hex_encode(const uint8_t* data, size_t len);

// SHA-256 fed piece by piece; hex() finishes it and gives the 64 digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t len);
  std::string hex();

 private:
  mbedtls_sha256_context ctx_;
};

}  // namespace tessra::files
