// Records and range values arrive from disk and from peers: neither may crash the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessra/backend/files/app_scheme.h"
#include "tessra/backend/files/file_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = tessra::files::file_meta_visitor(text);
  if (meta.ok()) {
    // What was read writes back to a form that reads the same.
    auto again = tessra::files::file_meta_visitor(tessra::files::file_meta_to_json(*meta));
    if (!again.ok() || !(*again == *meta)) __builtin_trap();
  }
  for (uint64_t file_size : {uint64_t(0), uint64_t(1000), UINT64_MAX}) {
    auto r = tessra::files::parse_range_header(text, file_size);
    if (r && (r->start > r->end || r->end > (file_size ? file_size - 1 : 0))) __builtin_trap();
  }
  return 0;
}
