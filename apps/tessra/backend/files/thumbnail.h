// Thumbnails of stored images by size name, cached under files/cache/<hash>-<size>.jpg.
// Runs on a blocking thread; holds no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessra/backend/files/response.h"

namespace tessra::files {

struct ThumbnailSize {
  std::string_view name;
  uint32_t target = 0;  // 0 for "original"
  bool square = false;
};

// "square100", "small", "720p", "1080p", "2k", "4k", "8k", "original"; case-sensitive.
std::optional<ThumbnailSize> thumbnail_size(std::string_view name);

// Output size for a decoded w x h image (single-precision arithmetic, never below 1).
struct ThumbnailGeometry {
  uint32_t crop_x = 0, crop_y = 0, crop_w = 0, crop_h = 0;
  uint32_t out_w = 0, out_h = 0;
};
ThumbnailGeometry thumbnail_geometry(uint32_t w, uint32_t h, const ThumbnailSize& size);

// The DCT reduction numerator (8, 4, 2 or 1 over 8) for a JPEG of W x H at this size.
int jpeg_scale_for(uint32_t w, uint32_t h, const ThumbnailSize& size);

std::filesystem::path thumbnail_cache_path(const std::filesystem::path& state_dir,
                                           std::string_view hash, std::string_view size);

// Answers the image route: 400 "unknown size" / "invalid hash", 404 "file not found",
// 500 with the failing step, or 200 image/jpeg.
Response make_thumbnail(const std::filesystem::path& state_dir, std::string_view hash,
                        std::string_view size);

}  // namespace tessra::files
