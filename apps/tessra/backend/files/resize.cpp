/*
 * Scales an RGB image in two passes, first across each row into a float buffer, then down the
 * columns into bytes. compute_taps works out beforehand, once per axis, which source pixels feed
 * each output pixel and with what weight, so the passes only multiply and add. Sizes are checked
 * first, because the table code divides by the output length.
 */
#include "tessra/backend/files/resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tessra::files {

using platform::fail;

namespace {

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// The value at 0 is the limit of sin(x)/x, which would otherwise be 0/0.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

// Negative between 1 and 2, about -0.135 at 1.5, which is why sums can leave the range 0 to 255.
double lanczos3(double x) {
  x = std::fabs(x);
  return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// For each output index, the first source index and the normalised weights of its taps.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // out_len * width, zero-padded
  uint32_t width = 0;
};

Taps compute_taps(uint32_t in_len, uint32_t out_len, ResizeFilter filter) {
  double (*kernel)(double) = filter == ResizeFilter::kTriangle ? triangle : lanczos3;
  double support = filter == ResizeFilter::kTriangle ? 1.0 : 3.0;
  double scale = double(in_len) / double(out_len);
  double fscale = std::max(scale, 1.0);
  double radius = support * fscale;
  Taps t;
  // The span from floor to ceil is below 2 * radius + 2, so a row of this width holds all taps.
  t.width = static_cast<uint32_t>(std::ceil(radius)) * 2 + 2;
  t.first.resize(out_len);
  t.count.resize(out_len);
  t.weights.assign(size_t(out_len) * t.width, 0.0f);
  std::vector<double> w(t.width);
  for (uint32_t i = 0; i < out_len; i++) {
    // Pixel centres lie at half positions; without the 0.5 the image would shift.
    double center = (i + 0.5) * scale;
    int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - radius)));
    int64_t hi = std::min<int64_t>(in_len, static_cast<int64_t>(std::ceil(center + radius)));
    if (hi - lo > int64_t(t.width)) hi = lo + t.width;
    double sum = 0;
    for (int64_t j = lo; j < hi; j++) {
      w[j - lo] = kernel((j + 0.5 - center) / fscale);
      sum += w[j - lo];
    }
    // Trim zero taps at both ends so the inner loops stay short.
    while (lo < hi && w[0] == 0.0) {
      // Moves the zero to the back so that w[0] still belongs to lo.
      std::rotate(w.begin(), w.begin() + 1, w.end());
      lo++;
    }
    while (hi > lo && w[hi - lo - 1] == 0.0) hi--;
    if (hi == lo || sum == 0.0) {  // cannot happen for these kernels; keep the nearest pixel
      lo = std::min<int64_t>(in_len - 1, static_cast<int64_t>(center));
      hi = lo + 1;
      w[0] = 1.0;
      sum = 1.0;
    }
    t.first[i] = static_cast<uint32_t>(lo);
    t.count[i] = static_cast<uint32_t>(hi - lo);
    // Dividing by the sum keeps flat colours flat, also at the edges, where part of the kernel
    // falls outside the image.
    for (int64_t k = 0; k < hi - lo; k++) t.weights[size_t(i) * t.width + k] = float(w[k] / sum);
  }
  return t;
}

// Clamps before the cast, since converting an out-of-range float to uint8_t is undefined: 300
// becomes 255 and -3 becomes 0.
uint8_t to_byte(float v) {
  v = std::round(v);
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

Result<RgbImage, std::string> resize_rgb(const RgbView& src, uint32_t out_width, uint32_t out_height,
                                         ResizeFilter filter) {
  if (!src.data || src.width == 0 || src.height == 0 || src.stride < size_t(src.width) * 3)
    return fail("src image: unusable source of " + std::to_string(src.width) + "x" +
                std::to_string(src.height));
  if (out_width == 0 || out_height == 0 ||
      uint64_t(out_width) * out_height > kMaxDecodedPixels)
    return fail("resize: unusable target size " + std::to_string(out_width) + "x" +
                std::to_string(out_height));

  // Horizontal pass into floats (Lanczos lobes overshoot; keep them until the end).
  Taps h = compute_taps(src.width, out_width, filter);
  const size_t mid_stride = size_t(out_width) * 3;
  std::vector<float> mid(mid_stride * src.height);
  for (uint32_t y = 0; y < src.height; y++) {
    const uint8_t* row = src.data + y * src.stride;
    float* out = mid.data() + y * mid_stride;
    for (uint32_t x = 0; x < out_width; x++) {
      const float* w = h.weights.data() + size_t(x) * h.width;
      const uint8_t* p = row + size_t(h.first[x]) * 3;
      float r = 0, g = 0, b = 0;
      for (uint32_t k = 0, n = h.count[x]; k < n; k++, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }

  // Vertical pass, a whole row at a time so memory is read in order.
  Taps v = compute_taps(src.height, out_height, filter);
  RgbImage dst;
  dst.width = out_width;
  dst.height = out_height;
  dst.pixels.resize(mid_stride * out_height);
  std::vector<float> acc(mid_stride);
  for (uint32_t y = 0; y < out_height; y++) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = v.weights.data() + size_t(y) * v.width;
    for (uint32_t k = 0, n = v.count[y]; k < n; k++) {
      // Rows of mid still correspond to source rows, so the vertical taps index them directly.
      const float* in = mid.data() + size_t(v.first[y] + k) * mid_stride;
      const float wk = w[k];
      for (size_t i = 0; i < mid_stride; i++) acc[i] += wk * in[i];
    }
    uint8_t* out = dst.pixels.data() + size_t(y) * mid_stride;
    for (size_t i = 0; i < mid_stride; i++) out[i] = to_byte(acc[i]);
  }
  return dst;
}

}  // namespace tessra::files
