// Value literals for the store's tests: JSON text, maps, arrays and documents
// written inline, and the 32-byte ids tests make up.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>
#include <utility>

#include "document-store/hash.h"
#include "document-store/json_form.h"
#include "document-store/value.h"

namespace ds::testing_fixture {

// A value from its JSON text; a text that does not parse fails the test.
inline Value js(std::string_view text) {
  auto v = json_text_to_value(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : null_value();
}
inline Document jdoc(std::string_view text) { return *Document::from_value(js(text)); }

inline Value t(const char* s) { return text_value(s); }
// Text keys in the order given.
inline Value m(std::initializer_list<std::pair<const char*, Value>> entries) {
  Map out;
  for (const auto& [k, v] : entries) out.push_back({text_value(k), v});
  return map_value(std::move(out));
}
inline Value a(std::initializer_list<Value> items) { return array_value(Array(items)); }
inline Document doc(std::initializer_list<std::pair<const char*, Value>> entries) {
  return *Document::from_value(m(entries));
}
inline Document doc_of(Map entries) { return *Document::from_value(map_value(std::move(entries))); }

// A made-up id: 32 times the byte b.
inline Hash32 filled(uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}
inline Bytes hb(const Hash32& h) { return Bytes(h.begin(), h.end()); }
inline Value hv(const Hash32& h) { return bytes_value(hb(h)); }

}  // namespace ds::testing_fixture
