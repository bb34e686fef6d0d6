/*
 * Turns JPEG, PNG or WebP bytes into tightly packed 8-bit RGB and writes such a buffer back out as
 * a JPEG. Decoding by content picks the format from the leading bytes, and each decoder compares
 * the output size with the pixel cap before it allocates the pixel buffer. The JPEG paths come in
 * pairs: an inner function that talks to libjpeg and returns an int, and an outer one that owns
 * the C++ objects and turns that int into a Result. An error inside libjpeg jumps back to the
 * setjmp of the inner function, which destroys the libjpeg state before it returns.
 */
#include "tessra/backend/files/image_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <jpeglib.h>
}
#include <png.h>
#include <webp/decode.h>

namespace tessra::files {

using platform::fail;

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: jump back.
struct JpegErrorMgr {
  // Must stay the first member: jpeg_on_error gets a pointer to pub and casts it to the whole
  // struct.
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_on_error(j_common_ptr cinfo) {
  // The text is formatted before the jump because format_message needs a live cinfo, and the
  // landing code may destroy it.
  auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

// Warnings about corrupt data are not worth a line per request.
void jpeg_quiet(j_common_ptr) {}

void jpeg_init_error(JpegErrorMgr* err) {
  // Fills in every handler, so the two overrides have to follow it. The default error_exit would
  // end the process.
  jpeg_std_error(&err->pub);
  err->pub.error_exit = jpeg_on_error;
  err->pub.output_message = jpeg_quiet;
  err->message[0] = '\0';
}

std::string too_large(uint64_t w, uint64_t h) {
  return "image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels exceeds the limit of " +
         std::to_string(kMaxDecodedPixels) + " pixels";
}

// Steps of jpeg_decode_into; kFinish failures are ignored.
enum : int { kStepOpen, kStepRgb, kStepRows, kStepFinish };

// Kept free of C++ objects with destructors: a longjmp lands back in this frame.
// Returns 0 on success, else the failed step + 1 with the message in err->message.
int jpeg_decode_into(const unsigned char* data, size_t len, int scale_num, RgbImage* out,
                     JpegErrorMgr* err) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  jpeg_init_error(err);
  // Set before jpeg_create_decompress, which can already report an error through it.
  cinfo.err = &err->pub;
  // step and created change after setjmp and are read after a longjmp; without volatile their
  // values would be indeterminate there.
  volatile int step = kStepOpen;
  volatile bool created = false;
  if (setjmp(err->jump)) {
    if (created) jpeg_destroy_decompress(&cinfo);
    // A failure while reading rows has step 2 and returns 3, which jpeg_decode_scaled maps to
    // kSteps[2], kScanlines.
    return step == kStepFinish ? 0 : step + 1;
  }
  jpeg_create_decompress(&cinfo);
  created = true;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(len));
  jpeg_read_header(&cinfo, TRUE);
  step = kStepRgb;
  cinfo.out_color_space = JCS_RGB;
  cinfo.scale_num = static_cast<unsigned>(scale_num);
  cinfo.scale_denom = 8;
  // Gives the scaled size without decoding, so the cap applies to the output and not to the
  // source. A 12000x9000 file is refused at 8/8 (108,000,000 pixels) but passes at 4/8 as
  // 6000x4500 (27,000,000).
  jpeg_calc_output_dimensions(&cinfo);
  uint64_t w = cinfo.output_width, h = cinfo.output_height;
  if (w * h > kMaxDecodedPixels) {
    // The temporary string is gone by the end of this statement, and no libjpeg call happens
    // within it, so no jump can skip its destructor.
    std::snprintf(err->message, sizeof err->message, "%s", too_large(w, h).c_str());
    jpeg_destroy_decompress(&cinfo);
    return kStepRgb + 1;
  }
  // Still counted as kStepRgb: a source that libjpeg cannot convert to RGB, such as CMYK, fails
  // here.
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 3) {
    std::snprintf(err->message, sizeof err->message, "unexpected component count %d",
                  cinfo.output_components);
    jpeg_destroy_decompress(&cinfo);
    return kStepRgb + 1;
  }
  step = kStepRows;
  w = cinfo.output_width;
  h = cinfo.output_height;
  // Caught here because an exception leaving this frame would skip jpeg_destroy_decompress.
  try {
    out->pixels.assign(static_cast<size_t>(w * h * 3), 0);
  } catch (const std::bad_alloc&) {
    std::snprintf(err->message, sizeof err->message, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return kStepRows + 1;
  }
  out->width = static_cast<uint32_t>(w);
  out->height = static_cast<uint32_t>(h);
  // jpeg_read_scanlines advances output_scanline itself. At width 100, scanline 2 is written from
  // byte 600.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + static_cast<size_t>(cinfo.output_scanline) * w * 3;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      std::snprintf(err->message, sizeof err->message, "short read of scanlines");
      jpeg_destroy_decompress(&cinfo);
      return kStepRows + 1;
    }
  }
  // All rows are in out by now, so an error from here on still counts as success.
  step = kStepFinish;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

int jpeg_header_into(const unsigned char* data, size_t len, JpegSize* size, JpegErrorMgr* err) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  jpeg_init_error(err);
  cinfo.err = &err->pub;
  volatile bool created = false;
  if (setjmp(err->jump)) {
    if (created) jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  created = true;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(len));
  jpeg_read_header(&cinfo, TRUE);
  // The full size stored in the header, with no scaling and no pixel cap applied.
  size->width = cinfo.image_width;
  size->height = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

int jpeg_encode_into(const RgbImage* img, unsigned char** buf, unsigned long* len, JpegErrorMgr* err) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  jpeg_init_error(err);
  cinfo.err = &err->pub;
  volatile bool created = false;
  if (setjmp(err->jump)) {
    if (created) jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  created = true;
  // The caller passes a null buffer and length 0, which makes libjpeg allocate the output with
  // malloc; the caller has to free it.
  jpeg_mem_dest(&cinfo, buf, len);
  cinfo.image_width = img->width;
  cinfo.image_height = img->height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // Annex K tables, ids 1-3, YCbCr, baseline
  jpeg_set_quality(&cinfo, 82, TRUE);
  // Must follow jpeg_set_defaults, which halves the chroma resolution. Equal factors keep chroma
  // at full size.
  for (int c = 0; c < 3; c++) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(img->width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // The cast only satisfies libjpeg's non-const row type; the encoder reads the row and does not
    // write to it.
    JSAMPROW row = const_cast<JSAMPROW>(img->pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

Result<RgbImage, std::string> decode_png(std::string_view data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  // Reads the header only. libpng releases its own state when this call fails and when
  // png_image_finish_read ends, so png_image_free is needed just on the returns between the two.
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size()))
    return fail(std::string("decode: ") + img.message);
  uint64_t w = img.width, h = img.height;
  if (w * h > kMaxDecodedPixels) {
    png_image_free(&img);
    return fail("decode: " + too_large(w, h));
  }
  // Set after the header is read, since that call stores the file's own format here.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba;
  try {
    rgba.resize(static_cast<size_t>(w * h * 4));
  } catch (const std::bad_alloc&) {
    png_image_free(&img);
    return fail(std::string("decode: out of memory"));
  }
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr))
    return fail(std::string("decode: ") + img.message);
  RgbImage out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.pixels.resize(static_cast<size_t>(w * h * 3));
  // Drops alpha without blending: pixel 5 goes from rgba[20..22] to pixels[15..17], and a fully
  // transparent red pixel becomes solid red.
  for (size_t i = 0, n = static_cast<size_t>(w * h); i < n; i++)
    std::memcpy(&out.pixels[i * 3], &rgba[i * 4], 3);
  return out;
}

Result<RgbImage, std::string> decode_webp(std::string_view data) {
  auto* p = reinterpret_cast<const uint8_t*>(data.data());
  int w = 0, h = 0;
  // Looks at the header alone, so the size is known and checked before any pixel memory is taken.
  if (!WebPGetInfo(p, data.size(), &w, &h) || w <= 0 || h <= 0)
    return fail(std::string("decode: invalid WebP header"));
  if (uint64_t(w) * uint64_t(h) > kMaxDecodedPixels) return fail("decode: " + too_large(w, h));
  RgbImage out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.pixels.resize(size_t(w) * size_t(h) * 3);
  if (!WebPDecodeRGBInto(p, data.size(), out.pixels.data(), out.pixels.size(), w * 3))
    return fail(std::string("decode: WebP data could not be decoded"));
  return out;
}

}  // namespace

bool looks_like_jpeg(std::string_view d) {
  // The casts matter where char is signed: a raw 0xFF byte would compare as -1.
  return d.size() >= 3 && static_cast<uint8_t>(d[0]) == 0xFF && static_cast<uint8_t>(d[1]) == 0xD8 &&
         static_cast<uint8_t>(d[2]) == 0xFF;
}

Result<JpegSize, std::string> jpeg_read_size(std::string_view data) {
  JpegErrorMgr err;
  JpegSize size;
  if (jpeg_header_into(reinterpret_cast<const unsigned char*>(data.data()), data.size(), &size, &err))
    return fail(std::string(err.message));
  return size;
}

Result<RgbImage, JpegError> jpeg_decode_scaled(std::string_view data, int scale_num) {
  JpegErrorMgr err;
  RgbImage out;
  int failed = jpeg_decode_into(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                scale_num, &out, &err);
  if (failed) {
    // Indexed by failed - 1, so the order must match the kStep values. kStepFinish needs no entry
    // because it is never returned as a failure.
    static const JpegStep kSteps[] = {JpegStep::kOpen, JpegStep::kRgbMode, JpegStep::kScanlines};
    return fail(JpegError{kSteps[failed - 1], err.message});
  }
  return out;
}

Result<RgbImage, std::string> decode_image_bytes(std::string_view data) {
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (data.size() >= 8 && std::memcmp(data.data(), kPng, 8) == 0) return decode_png(data);
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The length test comes first, so short
  // or empty input falls through to the final error.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP")
    return decode_webp(data);
  if (looks_like_jpeg(data)) {
    // 8/8 is full size, so a JPEG over the cap is refused here rather than reduced.
    auto r = jpeg_decode_scaled(data, 8);
    if (!r) return fail("decode: " + r.error().message);
    return std::move(r.value());
  }
  return fail(std::string("decode: the image format could not be determined"));
}

Result<std::string, std::string> encode_thumbnail_jpeg(const RgbImage& image) {
  // JPEG stores each dimension in 16 bits, and an image with no rows or columns cannot be encoded.
  if (image.width < 1 || image.width > 65535 || image.height < 1 || image.height > 65535)
    return fail("encode: size " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                " is outside 1..65535");
  // The encoder walks rows by width alone and does not look at the buffer's size. A 2x2 image
  // needs exactly 12 bytes.
  if (image.pixels.size() != size_t(image.width) * image.height * 3)
    return fail(std::string("encode: pixel buffer does not match the size"));
  JpegErrorMgr err;
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  int failed = jpeg_encode_into(&image, &buf, &len, &err);
  std::string out;
  if (!failed) out.assign(reinterpret_cast<char*>(buf), len);
  std::free(buf);
  if (failed) return fail("encode: " + std::string(err.message));
  return out;
}

}  // namespace tessra::files
