#include "tessra/backend/files/digest.h"

namespace tessra::files {

std::string hex_encode(const uint8_t* data, size_t len) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; i++) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

Sha256::Sha256() {
  mbedtls_sha256_init(&ctx_);
  mbedtls_sha256_starts_ret(&ctx_, 0);
}

Sha256::~Sha256() { mbedtls_sha256_free(&ctx_); }

void Sha256::update(const void* data, size_t len) {
  mbedtls_sha256_update_ret(&ctx_, static_cast<const unsigned char*>(data), len);
}

std::string Sha256::hex() {
  unsigned char out[32];
  mbedtls_sha256_finish_ret(&ctx_, out);
  return hex_encode(out, sizeof out);
}

}  // namespace tessra::files
