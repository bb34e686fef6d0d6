// Compiles arbitrary patterns and searches arbitrary texts: compilation either
// succeeds or refuses, and a search always finishes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "document-store/schema/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t split = data[0] % size;  // first byte: where the pattern ends
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (split > all.size()) split = all.size();
  auto p = ds::Pattern::compile(all.substr(0, split));
  if (p) p->search(all.substr(split));
  return 0;
}
