// The SHA-256 of the file store against the library's, over lengths around
// the block edges and fed in pieces of every size that matters.
#include "tessra/backend/files/digest.h"

#include <gtest/gtest.h>

#include <mbedtls/sha256.h>

#include <string>
#include <vector>

namespace tessra::files {
namespace {

// The last argument 0 selects SHA-256; 1 would give SHA-224.
std::string reference(const std::vector<uint8_t>& data) {
  unsigned char out[32];
  mbedtls_sha256_ret(data.data(), data.size(), out, 0);
  return hex_encode(out, sizeof out);
}

// The first object never sees update(), so hex() has to pad a message of no bytes.
TEST(Sha256, KnownDigests) {
  Sha256 empty;
  EXPECT_EQ(empty.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update("abc", 3);
  EXPECT_EQ(abc.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, MatchesTheLibraryForEveryLengthAndPiece) {
  // 8194 whole blocks and 3 bytes, so long runs of blocks and a remainder are both met.
  std::vector<uint8_t> data(524288 + 131);
  uint32_t x = 7;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  // 55 is the longest message whose padding fits in its own block and 56 the first to need
  // another; 119 and 120 repeat that edge one block later.
  for (size_t len : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), size_t(119),
                     size_t(120), size_t(128), size_t(1000), data.size()}) {
    std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<long>(len));
    const std::string want = reference(part);
    for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(100), size_t(65536), len}) {
      Sha256 h;
      // The last piece is cut to what is left, so `len` need not be a multiple of `piece`.
      for (size_t at = 0; at < len; at += piece) h.update(part.data() + at, std::min(piece, len - at));
      EXPECT_EQ(h.hex(), want) << "length " << len << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace tessra::files
