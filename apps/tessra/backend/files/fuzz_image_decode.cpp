// Stored images come from peers: decoding any bytes must fail cleanly or give a whole image.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessra/backend/files/image_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto check = [](const tessra::files::RgbImage& img) {
    if (img.pixels.size() != size_t(img.width) * img.height * 3) __builtin_trap();
  };
  if (auto img = tessra::files::decode_image_bytes(bytes); img.ok()) check(*img);
  if (tessra::files::looks_like_jpeg(bytes)) {
    if (auto img = tessra::files::jpeg_decode_scaled(bytes, 1); img.ok()) check(*img);
  }
  return 0;
}
