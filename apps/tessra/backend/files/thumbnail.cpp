/*
 * Turns a stored image into a JPEG of a named size and keeps the result on disk for later
 * requests. A request passes the checks on size, hash and source file, then the cache; on a miss
 * the source is decoded, cropped and resized, encoded, stored and returned. JPEG sources are
 * already reduced while decoding, so the geometry is worked out from the decoded size and not from
 * the source's own. The size "original" leaves this path early and returns the stored bytes.
 */
#include "tessra/backend/files/thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/image_codec.h"
#include "tessra/backend/files/resize.h"

namespace tessra::files {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr ThumbnailSize kSizes[] = {
    {"square100", 100, true}, {"small", 360, false}, {"720p", 720, false},  {"1080p", 1080, false},
    {"2k", 1440, false},      {"4k", 2160, false},   {"8k", 4320, false},   {"original", 0, false},
};

// Like a Duration's display: the largest unit in which the value is at least 1.
std::string format_duration(Clock::duration d) {
  // Picks the unit, prints three decimals and strips the trailing zeros: 1500000 ns becomes
  // "1.500" and then "1.5ms". The decimal point stops the stripping, so 100 ns goes from "100.000"
  // to "100." and ends as "100ns", keeping its own zeros.
  double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  const char* unit = "ns";
  double v = ns;
  if (ns >= 1e9) {
    v = ns / 1e9;
    unit = "s";
  } else if (ns >= 1e6) {
    v = ns / 1e6;
    unit = "ms";
  } else if (ns >= 1e3) {
    v = ns / 1e3;
    unit = "µs";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + unit;
}

// Written whole under a unique name, then renamed, so readers see all of it or nothing.
void write_cache(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  static std::atomic<uint64_t> counter{0};
  // The process id and the counter keep concurrent writers of one thumbnail apart. The temporary
  // file sits in the target's directory, so the rename stays within one file system and replaces
  // the target in one step.
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + "." +
                                       std::to_string(::getpid()) + "." +
                                       std::to_string(counter++) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // Caching is best effort: a failure here or below returns nothing to the caller, and the
  // thumbnail is simply made again on the next request.
  if (fd < 0) return;
  const char* p = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    // An interrupted write is repeated, and a short one continues from where it stopped.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// The stored file's own type when it is a raster type a browser shows; else JPEG.
std::string original_type(const fs::path& state_dir, std::string_view hash) {
  auto meta = read_file_meta(state_dir, hash);
  if (meta && (meta->type == "image/png" || meta->type == "image/gif" ||
               meta->type == "image/webp" || meta->type == "image/jpeg"))
    return meta->type;
  return "image/jpeg";
}

}  // namespace

std::optional<ThumbnailSize> thumbnail_size(std::string_view name) {
  for (const auto& s : kSizes)
    if (s.name == name) return s;
  return std::nullopt;
}

ThumbnailGeometry thumbnail_geometry(uint32_t w, uint32_t h, const ThumbnailSize& size) {
  ThumbnailGeometry g;
  const uint32_t t = size.target;
  // The largest centred square is cut out. For 500x375 the side is 375 and crop_x is 125 / 2 = 62,
  // rounded down.
  if (size.square) {
    uint32_t side = std::min(w, h);
    g.crop_x = (w - side) / 2;
    g.crop_y = (h - side) / 2;
    g.crop_w = g.crop_h = side;
    g.out_w = g.out_h = t;
    return g;
  }
  g.crop_w = w;
  g.crop_h = h;
  // The fraction is cut off, not rounded: 9000x10 with target 4320 gives 4.8 and so 4. The lower
  // bound keeps a very thin image from ending with a side of 0, as 1x5000 would at 720.
  auto scaled = [](uint32_t other, uint32_t t, uint32_t side) {
    float ratio = float(t) / float(side);
    float v = std::max(float(other) * ratio, 1.0f);
    return static_cast<uint32_t>(v);
  };
  // The target applies to the longer side, so 4000x3000 at "720p" becomes 720x540. Equal sides
  // take the second branch and both come out as the target.
  if (w < h) {
    g.out_h = t;
    g.out_w = scaled(w, t, h);
  } else {
    g.out_w = t;
    g.out_h = scaled(h, t, w);
  }
  return g;
}

int jpeg_scale_for(uint32_t w, uint32_t h, const ThumbnailSize& size) {
  // Measures the side that must reach the target: the shorter one for a square crop, else the
  // longer one.
  uint32_t side = size.square ? std::min(w, h) : std::max(w, h);
  if (side == 0 || size.target == 0) return 8;
  // Each reduction leaves that side at least as long as the target, so the resize need not enlarge
  // a reduced image. With 4000 and 720, q is 5 and the scale 2/8, giving 1000; 1/8 would give 500,
  // which is too small.
  uint32_t q = side / size.target;
  if (q > 7) return 1;
  if (q > 3) return 2;
  if (q >= 2) return 4;
  return 8;
}

fs::path thumbnail_cache_path(const fs::path& state_dir, std::string_view hash, std::string_view size) {
  return store_dir(state_dir) / "cache" / (std::string(hash) + "-" + std::string(size) + ".jpg");
}

Response make_thumbnail(const fs::path& state_dir, std::string_view hash, std::string_view size_name) {
  auto size = thumbnail_size(size_name);
  if (!size) return text_response(400, "unknown size");
  // The hash becomes part of file paths below, so it has to be checked before content_path.
  if (!is_url_hash(hash)) return text_response(400, "invalid hash");
  fs::path source = content_path(state_dir, hash);
  struct stat st;
  // The source is looked up before the cache, so a thumbnail left behind by a removed file is not
  // served.
  if (::stat(source.c_str(), &st) != 0) return text_response(404, "file not found");

  if (size->target == 0) {
    std::string bytes;
    if (int err = read_whole_file(source, bytes)) return text_response(500, std::strerror(err));
    return bytes_response(std::move(bytes), original_type(state_dir, hash));
  }

  fs::path cache = thumbnail_cache_path(state_dir, hash, size_name);
  {
    std::string cached;
    // Any read error counts as a miss.
    if (read_whole_file(cache, cached) == 0) return bytes_response(std::move(cached), "image/jpeg");
  }

  auto start = Clock::now();
  std::string data;
  if (int err = read_whole_file(source, data))
    return text_response(500, "read " + source.string() + ": " + std::strerror(err));

  RgbImage decoded;
  if (looks_like_jpeg(data)) {
    auto header = jpeg_read_size(data);
    if (!header) return text_response(500, "jpeg open: " + header.error());
    int scale = jpeg_scale_for(header->width, header->height, *size);
    auto img = jpeg_decode_scaled(data, scale);
    if (!img) {
      // The failed step's integer value picks the prefix, so this array must keep the order of the
      // enum.
      static const char* kPrefix[] = {"jpeg open: ", "jpeg rgb mode: ", "jpeg scanlines: "};
      return text_response(500, kPrefix[int(img.error().step)] + img.error().message);
    }
    decoded = std::move(img.value());
  } else {
    auto img = decode_image_bytes(data);
    if (!img) return text_response(500, img.error());
    decoded = std::move(img.value());
  }
  data = std::string();  // the source is no longer needed
  auto decode_time = Clock::now() - start;

  auto resize_start = Clock::now();
  ThumbnailGeometry g = thumbnail_geometry(decoded.width, decoded.height, *size);
  // The view starts at the crop's first pixel but keeps the stride of the full row, which skips
  // the pixels outside the crop. For a 500x375 image cut to a square, the offset is 62 * 3 = 186
  // bytes and the stride 1500.
  RgbView crop{decoded.pixels.data() + (size_t(g.crop_y) * decoded.width + g.crop_x) * 3, g.crop_w,
               g.crop_h, size_t(decoded.width) * 3};
  ResizeFilter filter =
      std::max(g.out_w, g.out_h) <= 720 ? ResizeFilter::kTriangle : ResizeFilter::kLanczos3;
  auto out = resize_rgb(crop, g.out_w, g.out_h, filter);
  if (!out) return text_response(500, out.error());
  auto resize_time = Clock::now() - resize_start;

  auto encode_start = Clock::now();
  auto jpeg = encode_thumbnail_jpeg(*out);
  if (!jpeg) return text_response(500, jpeg.error());
  auto end = Clock::now();

  // The first size is the decoded one, so a 4000x3000 JPEG at "720p" shows as 1000x750. The decode
  // time includes reading the source.
  std::string line = "[resize] " + std::to_string(decoded.width) + "x" +
                     std::to_string(decoded.height) + " → " + std::to_string(g.out_w) + "x" +
                     std::to_string(g.out_h) + "  decode " + format_duration(decode_time) +
                     "  resize " + format_duration(resize_time) + "  encode " +
                     format_duration(end - encode_start) + "  total " +
                     format_duration(end - start) + "\n";
  std::fputs(line.c_str(), stderr);

  // This must come before the return, which moves the bytes out of jpeg.
  write_cache(cache, *jpeg);
  return bytes_response(std::move(jpeg.value()), "image/jpeg");
}

}  // namespace tessra::files
