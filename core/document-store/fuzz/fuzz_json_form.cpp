// Outside JSON text through the JSON form: no crash, and text written from a
// value reads back to a value that writes the same text.
#include <cstdlib>
#include <string_view>

#include "document-store/json_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = ds::json_text_to_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto text = ds::value_to_json_text(*v);
  if (!text) return 0;  // e.g. text that is not valid UTF-8
  auto back = ds::json_text_to_value(*text);
  if (!back) abort();
  auto text2 = ds::value_to_json_text(*back);
  if (!text2 || *text2 != *text) abort();
  return 0;
}
