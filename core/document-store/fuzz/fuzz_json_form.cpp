// Outside JSON text through the JSON form: no crash, the one-pass reader reads
// every text exactly as a parsed document would, and text written from a value
// reads back to a value that writes the same text.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "document-store/json_form.h"
#include "document-store/value/json_form_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (std::string diff = ds::json_reference::reading_difference(input); !diff.empty()) {
    std::fprintf(stderr, "readers differ: %s\n", diff.c_str());
    abort();
  }
  auto v = ds::json_text_to_value(input);
  if (!v) return 0;
  auto text = ds::value_to_json_text(*v);
  if (!text) return 0;  // e.g. text that is not valid UTF-8
  auto back = ds::json_text_to_value(*text);
  if (!back) abort();
  auto text2 = ds::value_to_json_text(*back);
  if (!text2 || *text2 != *text) abort();
  return 0;
}
