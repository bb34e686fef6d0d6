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
// With the CPU's SHA instructions where it has them (several times faster,
// and every downloaded byte is hashed on the download's own thread), else
// through mbedtls.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t len);
  std::string hex();

 private:
  bool native_;
  uint32_t h_[8] = {};
  uint8_t block_[64] = {};
  size_t held_ = 0;
  uint64_t total_ = 0;
  mbedtls_sha256_context ctx_{};
};

}  // namespace tessra::files
