/*
 * Resolves a request path to page bytes in one pass: the path is cleaned and decoded, candidate
 * keys are looked up in the table, and the first entry that decompresses is returned with its
 * stored content type. Nothing is cached, so each request decompresses its file anew. The
 * functions share no state and report failure through their results. The content type served is
 * the one stored in the entry; the extension lookup at the end is not consulted while serving.
 */
#include "webview-shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <cctype>
#include <utility>

#include "platform/utf8.h"

namespace webview_shell {

// Scans linearly and compares bytes, so case matters and the first of two equal keys wins. The
// result points into the table's own entries.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view key) {
  for (std::size_t i = 0; i < table.count; i++) {
    if (table.entries[i].path == key) return &table.entries[i];
  }
  return nullptr;
}

platform::Result<std::string, std::string> decode_asset(const EmbeddedAsset& asset) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return platform::fail(std::string("brotli: out of memory"));
  std::string out;
  // The whole stream is offered at once; the decoder advances next_in and lowers avail_in itself,
  // so both must live outside the loop.
  std::size_t avail_in = asset.size;
  const uint8_t* next_in = asset.data;
  std::array<uint8_t, 64 * 1024> buf;
  BrotliDecoderResult r;
  do {
    std::size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused, so the difference is the number of bytes written
    // in this round; the last round usually fills only part of the buffer.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  std::string err;
  if (r == BROTLI_DECODER_RESULT_ERROR) {
    // The error code belongs to the decoder state, so its text is copied before the instance is
    // destroyed below.
    err = std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
  } else if (r != BROTLI_DECODER_RESULT_SUCCESS) {
    // All input was supplied up front, so a request for more input can only mean that the stream
    // ends early.
    err = "brotli: truncated stream";
  } else if (avail_in != 0) {
    err = "brotli: trailing bytes after stream";
  }
  BrotliDecoderDestroyInstance(st);
  if (!err.empty()) return platform::fail(std::move(err));
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    // Both digits must lie inside the text: "%41" becomes "A", while "%4" and "%zz" are kept
    // literally. Decoded output is not scanned again, so "%2541" yields "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        raw.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    // Validation waits until all escapes are decoded, because one character may be spread over
    // several of them, as in "%C3%A9". Each rejected byte is replaced singly, and scanning resumes
    // at the next one.
    std::size_t n = platform::utf8_sequence(reinterpret_cast<const unsigned char*>(raw.data()) + i, raw.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

platform::Result<ServedAsset, std::string> serve_asset(const AssetTable& table,
                                                       std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string decoded = percent_decode(p);
  // The first byte is dropped unseen, so a non-empty path must begin with a slash. "/docs/" gives
  // "docs" and tries /docs, /docs.html and /docs/index.html; "/" decodes to nothing and gives
  // "index.html".
  std::string name = decoded.empty() ? std::string("index.html") : decoded.substr(1);
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                    "/index.html"};
  std::string last_error = "entry page /index.html is missing";
  for (const std::string& key : candidates) {
    const EmbeddedAsset* a = find_asset(table, key);
    if (a == nullptr) continue;
    auto bytes = decode_asset(*a);
    if (!bytes) {
      // A later failure overwrites an earlier one. If the entry page is absent, the error reported
      // is that of the last candidate that was found but did not decode.
      last_error = key + ": " + bytes.error();
      continue;
    }
    return ServedAsset{key, std::string(a->mime), std::move(bytes).value()};
  }
  return platform::fail(std::move(last_error));
}

std::string_view mime_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},
      {".svg", "image/svg+xml"},    {".ico", "image/x-icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".mp4", "video/mp4"},        {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},       {".ogg", "audio/ogg"},
  };
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension, while
  // "/app.min.js" has ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext;
    for (char c : path.substr(dot)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const auto& [e, m] : kinds) {
      if (e == ext) return m;
    }
  }
  return "application/octet-stream";
}

}  // namespace webview_shell
