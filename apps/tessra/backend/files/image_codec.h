// Image decoding to 8-bit RGB (JPEG with DCT reduction, PNG, WebP) and the thumbnail JPEG
// encoder. Decoded images are capped at kMaxDecodedPixels so that a small file claiming a
// huge size cannot make a request allocate gigabytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tessra::files {

using platform::Result;

// Three bytes per pixel (R, G, B), rows top to bottom, each exactly width * 3 bytes.
struct RgbImage {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// 64 Mi pixels: 192 MiB of RGB, beyond any camera's output once DCT reduction is applied.
inline constexpr uint64_t kMaxDecodedPixels = uint64_t{1} << 26;

// True when data begins FF D8 FF.
bool looks_like_jpeg(std::string_view data);

struct JpegSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
// Reads only the header. The error is libjpeg's message.
Result<JpegSize, std::string> jpeg_read_size(std::string_view data);

// Which step of a JPEG decode failed; the thumbnailer prefixes its message by it.
enum class JpegStep { kOpen, kRgbMode, kScanlines };
struct JpegError {
  JpegStep step = JpegStep::kOpen;
  std::string message;
};
// Decodes to RGB at scale_num/8 (8, 4, 2 or 1) by DCT scaling.
Result<RgbImage, JpegError> jpeg_decode_scaled(std::string_view data, int scale_num);

// Detects PNG, JPEG or WebP from the content and decodes it to RGB (alpha is dropped).
// Errors read "sniff format: ..." or "decode: ...".
Result<RgbImage, std::string> decode_image_bytes(std::string_view data);

// Baseline sequential JPEG, quality 82 (libjpeg scaling of the Annex K tables), 4:4:4,
// standard Huffman tables, JFIF 1.02 APP0 with aspect-ratio density 1x1.
Result<std::string, std::string> encode_thumbnail_jpeg(const RgbImage& image);

}  // namespace tessra::files
