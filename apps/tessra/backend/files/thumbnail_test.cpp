/*
 * Checks the thumbnail path from stored bytes to finished JPEG, along with the decoders' pixel
 * limit and the resize filters. Most tests put an image into a temporary store, request a size and
 * compare the status, the log line and the decoded result. Position-coded gradients make a wrong
 * crop visible as a shifted colour average. The log line tells whether a resize took place and
 * from which decoded size, which the reply itself does not reveal.
 */
#include "tessra/backend/files/thumbnail.h"

#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstring>

extern "C" {
#include <jpeglib.h>
}

#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/image_codec.h"
#include "tessra/backend/files/resize.h"
#include "tessra/backend/files/test_support.h"

namespace tessra::files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A 4000 x 3000 camera-sized JPEG, made once.
const std::string& big_jpeg() {
  static const std::string bytes = test::gradient_jpeg(4000, 3000);
  return bytes;
}

std::string png_of(const RgbImage& img) {
  png_image p;
  // libpng's simplified API expects a zeroed structure with the version set before use.
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  p.width = img.width;
  p.height = img.height;
  p.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer this call only sets size to the space needed; the second call writes into a
  // buffer of that size.
  png_image_write_to_memory(&p, nullptr, &size, 0, img.pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&p, out.data(), &size, 0, img.pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string webp_of(const RgbImage& img) {
  // The encoder allocates buf, which must go back through WebPFree, so the bytes are copied out
  // first. Lossless coding keeps the gradient exact.
  uint8_t* buf = nullptr;
  size_t n = WebPEncodeLosslessRGB(img.pixels.data(), int(img.width), int(img.height),
                                   int(img.width * 3), &buf);
  std::string out(reinterpret_cast<char*>(buf), n);
  WebPFree(buf);
  return out;
}

void put_be32(std::string& s, uint32_t v) {
  // The highest byte goes first, as PNG requires: 20000 is 0x4E20 and is written as 00 00 4E 20.
  for (int i = 3; i >= 0; i--) s += char((v >> (8 * i)) & 0xFF);
}

void put_chunk(std::string& s, const char* type, const std::string& data) {
  // The length counts the data alone, while the checksum below covers the type and the data.
  put_be32(s, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  s += body;
  put_be32(s, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A tiny PNG whose header claims w x h pixels.
std::string png_claiming(uint32_t w, uint32_t h) {
  // The chunks carry valid lengths and checksums, so a refusal can be put down to the claimed size
  // and not to a damaged file.
  std::string s = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  // The explicit length keeps the zero bytes, at which a plain C string would end; the same goes
  // for the data chunk below.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  put_chunk(s, "IHDR", ihdr);
  put_chunk(s, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  put_chunk(s, "IEND", "");
  return s;
}

// What inspect_jpeg reads from a file: frame settings per component, the first two quantisation
// tables and the pixels. progressive starts as true, so a check for baseline passes only once the
// header has been read.
struct DecodedJpeg {
  uint32_t width = 0, height = 0;
  int h_samp[3] = {}, v_samp[3] = {}, ids[3] = {}, quant[3] = {};
  bool progressive = true;
  uint16_t luma[64] = {}, chroma[64] = {};
  RgbImage image;
};

// Reads the settings with libjpeg directly, independent of the code under test, and then takes the
// pixels from jpeg_decode_scaled. The input must be a colour JPEG with two quantisation tables,
// since both are read without a check.
DecodedJpeg inspect_jpeg(const std::string& bytes) {
  DecodedJpeg d;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  d.width = cinfo.image_width;
  d.height = cinfo.image_height;
  d.progressive = cinfo.progressive_mode;
  for (int c = 0; c < 3 && c < cinfo.num_components; c++) {
    d.h_samp[c] = cinfo.comp_info[c].h_samp_factor;
    d.v_samp[c] = cinfo.comp_info[c].v_samp_factor;
    d.ids[c] = cinfo.comp_info[c].component_id;
    d.quant[c] = cinfo.comp_info[c].quant_tbl_no;
  }
  for (int i = 0; i < 64; i++) {
    // libjpeg holds these values in natural row order, not in the file's zigzag order, so they
    // compare directly with tables written row by row.
    d.luma[i] = cinfo.quant_tbl_ptrs[0]->quantval[i];
    d.chroma[i] = cinfo.quant_tbl_ptrs[1]->quantval[i];
  }
  jpeg_destroy_decompress(&cinfo);
  // A scale of 8 over 8 means full size. If decoding fails, image stays as it was constructed.
  auto img = jpeg_decode_scaled(bytes, 8);
  if (img.ok()) d.image = std::move(img.value());
  return d;
}

double mean_channel(const RgbImage& img, int channel) {
  double sum = 0;
  // Starting at the channel's own offset and stepping by 3 visits one channel of each pixel.
  for (size_t i = channel; i < img.pixels.size(); i += 3) sum += img.pixels[i];
  return sum / (double(img.width) * img.height);
}

// One file in a store of its own, so tests share neither cache nor sources. The directory goes
// away with the object.
struct Stored {
  TempDir dir;
  std::string hash;
  explicit Stored(const std::string& bytes, const std::string& type = "image/jpeg") {
    hash = ingest_bytes(dir.path(), bytes, "img", type).value().hash;
  }
  // The type of the second argument picks the overload: a string pointer means a log for the
  // stored file, while text means an explicit hash followed by a size.
  Response get(const std::string& size, std::string* log = nullptr) { return get(hash, size, log); }
  Response get(const std::string& h, const std::string& size, std::string* log = nullptr) {
    // Capturing stderr keeps the log lines out of the test output and makes them available to the
    // caller. The capture ends before the return, so the next call can start a new one.
    testing::internal::CaptureStderr();
    Response r = make_thumbnail(dir.path(), h, size);
    std::string out = testing::internal::GetCapturedStderr();
    if (log) *log = out;
    return r;
  }
};

TEST(Thumbnail, CameraJpegAt720pDecodesAtAQuarterAndKeepsTheAspect) {
  Stored s(big_jpeg());
  std::string log;
  Response r = s.get("720p", &log);
  ASSERT_EQ(r.status, 200) << r.body;
  // rfind with position 0 tests for a prefix; the timings after it vary from run to run. 4000 /
  // 720 is 5, which selects 2/8 and so 1000x750.
  EXPECT_EQ(log.rfind("[resize] 1000x750 → 720x540  decode ", 0), 0u) << log;
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"content-type", "image/jpeg"},
                           {"content-length", std::to_string(r.body.size())}}));
  DecodedJpeg d = inspect_jpeg(r.body);
  EXPECT_EQ(d.width, 720u);
  EXPECT_EQ(d.height, 540u);

  // The second request is answered from the cache, byte for byte, with no resize.
  std::string log2;
  // The equal body alone would not prove a cache hit, as encoding again could give the same bytes;
  // the missing log line does.
  Response again = s.get("720p", &log2);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, r.body);
  EXPECT_EQ(log2.find("[resize]"), std::string::npos);
  EXPECT_EQ(test::read_file(thumbnail_cache_path(s.dir.path(), s.hash, "720p")), r.body);
}

TEST(Thumbnail, EncoderUsesTheFixedJfifBaseline444Quality82) {
  Stored s(big_jpeg());
  Response r = s.get("720p");
  ASSERT_EQ(r.status, 200);
  // The opening bytes are compared as a block, so a change in the encoder's header settings fails
  // here even if the picture still decodes.
  const unsigned char kStart[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49,
                                  0x46, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01};
  ASSERT_GE(r.body.size(), sizeof kStart);
  EXPECT_EQ(std::memcmp(r.body.data(), kStart, sizeof kStart), 0);
  EXPECT_NE(r.body.find("\xFF\xC0"), std::string::npos);  // baseline frame
  DecodedJpeg d = inspect_jpeg(r.body);
  EXPECT_FALSE(d.progressive);
  for (int c = 0; c < 3; c++) {
    // Sampling factors of 1 in both directions for the three components mean that colour is stored
    // at full resolution. Both colour components share table 1.
    EXPECT_EQ(d.h_samp[c], 1) << c;
    EXPECT_EQ(d.v_samp[c], 1) << c;
    EXPECT_EQ(d.ids[c], c + 1);
    EXPECT_EQ(d.quant[c], c == 0 ? 0 : 1);
  }
  // Base tables before scaling to the quality, row by row.
  static const uint16_t kLuma[64] = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  static const uint16_t kChroma[64] = {
      17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
      99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  for (int i = 0; i < 64; i++) {
    // libjpeg turns a quality of 50 or more into a percentage of 200 - 2 * quality, so 82 gives
    // 36. A base value of 16 becomes (576 + 50) / 100 = 6, and 99 becomes 36.
    EXPECT_EQ(d.luma[i], std::clamp((kLuma[i] * 36 + 50) / 100, 1, 255)) << i;
    EXPECT_EQ(d.chroma[i], std::clamp((kChroma[i] * 36 + 50) / 100, 1, 255)) << i;
  }
}

TEST(Thumbnail, Square100CropsTheCentre) {
  Stored s(big_jpeg());
  std::string log;
  Response r = s.get("square100", &log);
  ASSERT_EQ(r.status, 200) << r.body;
  // The shorter side decides for a square: 3000 / 100 is 30, so the decoder runs at 1/8 and
  // delivers 500x375.
  EXPECT_EQ(log.rfind("[resize] 500x375 → 100x100", 0), 0u) << log;
  DecodedJpeg d = inspect_jpeg(r.body);
  ASSERT_EQ(d.width, 100u);
  ASSERT_EQ(d.height, 100u);
  // Red grows with x, green with y: a centred crop of the full height averages mid-scale
  // in both; a crop from the left edge would average about 96 in red.
  EXPECT_NEAR(mean_channel(d.image, 0), 127.5, 3.0);
  EXPECT_NEAR(mean_channel(d.image, 1), 127.5, 3.0);
  // The crop covers columns 62 to 436. Their middle, 249, has a red value of about 249 * 255 / 499
  // = 127, which is what the average above relies on.
  auto g = thumbnail_geometry(500, 375, *thumbnail_size("square100"));
  EXPECT_EQ(g.crop_x, 62u);
  EXPECT_EQ(g.crop_y, 0u);
  EXPECT_EQ(g.crop_w, 375u);
}

TEST(Thumbnail, PngAndWebpSourcesAreEnlargedToTheTarget) {
  RgbImage img = test::gradient_image(200, 100);
  for (const std::string& bytes : {png_of(img), webp_of(img)}) {
    // The WebP bytes are also stored as "image/png" and still have to work, because thumbnails
    // choose the decoder by content and not by the recorded type.
    Stored s(bytes, "image/png");
    std::string log;
    Response r = s.get("small", &log);
    ASSERT_EQ(r.status, 200) << r.body;
    // Small sources are scaled up: 360 / 200 is 1.8, so the height goes from 100 to 180.
    EXPECT_EQ(log.rfind("[resize] 200x100 → 360x180", 0), 0u) << log;
    DecodedJpeg d = inspect_jpeg(r.body);
    EXPECT_EQ(d.width, 360u);
    EXPECT_EQ(d.height, 180u);
    Response sq = s.get("square100");
    ASSERT_EQ(sq.status, 200);
    DecodedJpeg q = inspect_jpeg(sq.body);
    // Columns 50 to 149 of 200 centre on 99.5, the middle of the red ramp.
    EXPECT_NEAR(mean_channel(q.image, 0), 127.5, 4.0);  // crop starts at x = 50
  }
  EXPECT_EQ(thumbnail_geometry(200, 100, *thumbnail_size("square100")).crop_x, 50u);
}

TEST(Thumbnail, GeometryAndDctReduction) {
  struct Case {
    uint32_t w, h;
    const char* size;
    uint32_t out_w, out_h;
    int scale_num;  // for a JPEG of w x h
  } cases[] = {
      {1000, 750, "720p", 720, 540, 8},   {4000, 3000, "720p", 720, 540, 2},
      {4000, 3000, "square100", 100, 100, 1}, {1, 5000, "720p", 1, 720, 2},
      {200, 100, "small", 360, 180, 8},   {1500, 1000, "720p", 720, 480, 4},
      {3000, 4000, "1080p", 810, 1080, 4}, {9000, 10, "8k", 4320, 4, 4},
      {2879, 1000, "720p", 720, 250, 4},  {2880, 1000, "720p", 720, 250, 2},
      {2881, 1000, "720p", 720, 249, 2},
  };
  // The widths around 2880 pin down the step at four times the target: 2879 / 720 is 3 and gives
  // 4/8, while 2880 / 720 is 4 and gives 2/8. They also show the cut-off fraction, as 2881 yields
  // a height of 249.9 and so 249.
  for (const auto& c : cases) {
    auto size = *thumbnail_size(c.size);
    auto g = thumbnail_geometry(c.w, c.h, size);
    EXPECT_EQ(g.out_w, c.out_w) << c.w << "x" << c.h << " " << c.size;
    EXPECT_EQ(g.out_h, c.out_h) << c.w << "x" << c.h << " " << c.size;
    EXPECT_EQ(jpeg_scale_for(c.w, c.h, size), c.scale_num) << c.w << "x" << c.h << " " << c.size;
  }
  EXPECT_FALSE(thumbnail_size("720P"));
}

TEST(Thumbnail, FailuresAnswerWithTheirStatusAndText) {
  Stored s("just some text", "text/plain");
  std::string upper = s.hash;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The longest hash accepted: 128 digits get as far as the file lookup and answer 404, while 129
  // are refused with 400.
  const std::string hex128(128, 'a');
  struct Case {
    std::string hash, size;
    uint16_t status;
    std::string body_prefix;
  } cases[] = {
      {"zz", "huge", 400, "unknown size"},  // the size is looked at first
      {"zz", "small", 400, "invalid hash"},
      {std::string(129, 'a'), "small", 400, "invalid hash"},
      {"", "small", 400, "invalid hash"},
      {"../" + s.hash, "small", 400, "invalid hash"},
      {hex128, "small", 404, "file not found"},
      {upper, "small", 404, "file not found"},  // used as written, no case folding
      {s.hash, "small", 500, "decode: "},
      {s.hash, "original", 200, "just some text"},
  };
  for (const auto& c : cases) {
    Response r = s.get(c.hash, c.size);
    EXPECT_EQ(r.status, c.status) << c.hash << " " << c.size;
    EXPECT_EQ(r.body.rfind(c.body_prefix, 0), 0u) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type") ? *r.header("content-type") : "", "text/plain; charset=utf-8");
    }
  }
  // The failing cases leave no directory either, since it is created only after a successful
  // encode.
  EXPECT_FALSE(fs::exists(s.dir.path() / "files" / "cache"));  // "original" caches nothing

  // The first bytes lead into the JPEG branch, where the error carries the name of the failed step
  // instead of the general decoder's text.
  Stored fake(std::string("\xFF\xD8\xFF garbage", 11));
  Response r = fake.get("small");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("jpeg open: ", 0), 0u) << r.body;
}

TEST(Thumbnail, CachedThumbnailOfARemovedSourceIsNotServed) {
  Stored s(png_of(test::gradient_image(20, 20)));
  ASSERT_EQ(s.get("square100").status, 200);
  ASSERT_TRUE(fs::exists(thumbnail_cache_path(s.dir.path(), s.hash, "square100")));
  fs::remove(content_path(s.dir.path(), s.hash));
  // The cached file is still there, so this answer depends on the source being checked first.
  EXPECT_EQ(s.get("square100").status, 404);
}

TEST(Thumbnail, OriginalServesStoredBytesWithARasterType) {
  std::string png = png_of(test::gradient_image(8, 8));
  Stored s(png, "image/png");
  Response r = s.get("original");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, png);
  EXPECT_EQ(*r.header("content-type"), "image/png");
  // A type outside the raster list is replaced, so stored markup is not sent out as HTML.
  Stored html("<script>", "text/html");
  EXPECT_EQ(*html.get("original").header("content-type"), "image/jpeg");
}

TEST(ImageCodec, HugeDimensionsAreRefusedBeforeAllocating) {
  auto png = decode_image_bytes(png_claiming(20000, 20000));
  ASSERT_FALSE(png.ok());
  // 20000 * 20000 is 400000000 pixels, well above the limit of 8192 * 8192 = 67108864.
  EXPECT_EQ(png.error(), "decode: image of 20000x20000 pixels exceeds the limit of 67108864 pixels");

  // A JPEG whose frame header claims 60000 x 60000: patch the size of a small one.
  std::string jpeg = test::gradient_jpeg(16, 16);
  size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  const char dims[4] = {char(0xEA), char(0x60), char(0xEA), char(0x60)};
  // The frame header holds a two-byte marker, a two-byte length and one byte of precision, so
  // height and width start at offset 5 with two bytes each.
  jpeg.replace(sof + 5, 4, dims, 4);
  auto full = jpeg_decode_scaled(jpeg, 8);
  ASSERT_FALSE(full.ok());
  // The size is refused after the header has been read, hence this step and not the opening one.
  EXPECT_EQ(full.error().step, JpegStep::kRgbMode);
  EXPECT_NE(full.error().message.find("exceeds the limit"), std::string::npos);
}

TEST(Resize, FiltersKeepFlatColourAndFollowGradients) {
  RgbImage flat;
  flat.width = 37;
  flat.height = 23;
  flat.pixels.assign(size_t(37) * 23 * 3, 0);
  for (size_t i = 0; i < flat.pixels.size(); i += 3) {
    flat.pixels[i] = 200;
    flat.pixels[i + 1] = 10;
    flat.pixels[i + 2] = 99;
  }
  RgbImage ramp = test::gradient_image(300, 200);
  // The sizes cover shrinking, an unchanged size, a single pixel, and 900x3, which enlarges one
  // axis while shrinking the other.
  struct Case {
    uint32_t w, h;
  } sizes[] = {{7, 5}, {37, 23}, {100, 61}, {1, 1}, {900, 3}};
  for (auto filter : {ResizeFilter::kTriangle, ResizeFilter::kLanczos3}) {
    for (auto sz : sizes) {
      auto out = resize_rgb({flat.pixels.data(), flat.width, flat.height, size_t(flat.width) * 3},
                            sz.w, sz.h, filter);
      ASSERT_TRUE(out.ok());
      ASSERT_EQ(out->pixels.size(), size_t(sz.w) * sz.h * 3);
      for (size_t i = 0; i < out->pixels.size(); i += 3) {
        // Exact equality holds only if the filter weights of each output pixel add up to one, also
        // at the edges, where part of the filter falls outside the image.
        ASSERT_EQ(out->pixels[i], 200);
        ASSERT_EQ(out->pixels[i + 1], 10);
        ASSERT_EQ(out->pixels[i + 2], 99);
      }
      auto r = resize_rgb({ramp.pixels.data(), ramp.width, ramp.height, size_t(ramp.width) * 3},
                          sz.w, sz.h, filter);
      ASSERT_TRUE(r.ok());
      // Red follows x: the middle column keeps mid-scale red.
      uint8_t mid_red = r->pixels[(size_t(sz.h / 2) * sz.w + sz.w / 2) * 3];
      // The expected value is taken at the pixel's centre: for a width of 7 the middle column is
      // 3, and 255 * 3.5 / 7 is 127.5.
      EXPECT_NEAR(mid_red, 255.0 * (sz.w / 2 + 0.5) / sz.w, 6.0) << sz.w << "x" << sz.h;
    }
  }
  // An empty source and a zero target must come back as errors with different prefixes, so the log
  // shows which side was wrong.
  auto bad = resize_rgb({nullptr, 0, 0, 0}, 10, 10, ResizeFilter::kTriangle);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("src image: ", 0), 0u);
  auto zero = resize_rgb({flat.pixels.data(), flat.width, flat.height, size_t(flat.width) * 3}, 0, 5,
                         ResizeFilter::kTriangle);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().rfind("resize: ", 0), 0u);
}

}  // namespace
}  // namespace tessra::files
