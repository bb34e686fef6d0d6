// Separable resampling of 8-bit RGB with a triangle (bilinear) or Lanczos-3 kernel. When
// shrinking, the kernel's support widens with the reduction factor so every source pixel
// contributes (no aliasing); when enlarging it stays at the kernel's own support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"
#include "tessra/backend/files/image_codec.h"

namespace tessra::files {

enum class ResizeFilter { kTriangle, kLanczos3 };

// A rectangle of an RGB buffer: `stride` bytes between rows, `data` at its top-left pixel.
struct RgbView {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
};

// Errors: "src image: ..." for an unusable source, "resize: ..." for an unusable target.
Result<RgbImage, std::string> resize_rgb(const RgbView& src, uint32_t out_width, uint32_t out_height,
                                         ResizeFilter filter);

}  // namespace tessra::files
