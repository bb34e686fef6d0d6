// Well-formed UTF-8, byte by byte: the one check that the CBOR and JSON
// readers and the web shell's path decoding share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Length of the well-formed UTF-8 sequence at q (1 for ASCII), or 0 when
// none starts there: no overlong forms, no surrogates, nothing past
// U+10FFFF, and no sequence cut short by the end `left` bytes on.
inline size_t utf8_sequence(const uint8_t* q, size_t left) {
  if (left == 0) return 0;
  const uint8_t c = q[0];
  if (c < 0x80) return 1;
  uint8_t lo = 0x80, hi = 0xBF;
  size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < n || q[1] < lo || q[1] > hi) return 0;
  for (size_t i = 2; i < n; i++)
    if (q[i] < 0x80 || q[i] > 0xBF) return 0;
  return n;
}

// True when all n bytes at s are well-formed UTF-8.
inline bool valid_utf8(const uint8_t* s, size_t n) {
  for (size_t i = 0; i < n;) {
    const size_t len = utf8_sequence(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Text fit to show as a label or on a terminal: every whole character of s
// but the controls (C0, DEL, C1), ill-formed bytes left out, at most max_bytes
// long, cut on a character boundary.
inline std::string shown_text(std::string_view s, size_t max_bytes = SIZE_MAX) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(p + i, s.size() - i);
    if (n == 0) {
      i++;
      continue;
    }
    const bool control = (n == 1 && (p[i] < 0x20 || p[i] == 0x7F)) || (n == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0);
    if (!control) {
      if (out.size() + n > max_bytes) break;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace platform
