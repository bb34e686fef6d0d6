// Outside bytes through every CBOR reader of the store: none may crash, hang
// or allocate beyond the input, and whatever decodes re-encodes canonically
// to bytes that are stable from the second round on (the first may turn a
// bignum tag read from an indefinite string into the integer it stands for).
#include <cstdlib>

#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "document-store/json_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)ds::decode_cbor(in);
  (void)ds::decode_signed(in);
  (void)ds::parse_received_edit(in);
  auto v = ds::decode_cbor_item(in);
  if (!v) return 0;
  (void)ds::value_to_json_text(*v);
  auto once = ds::canonical_cbor_bytes(*v);
  if (!once) return 0;
  auto again = ds::decode_cbor_item(*once);
  if (!again) abort();  // our own canonical output must read back
  auto twice = ds::canonical_cbor_bytes(*again);
  if (!twice) abort();
  auto third = ds::decode_cbor_item(*twice);
  if (!third) abort();
  auto thrice = ds::canonical_cbor_bytes(*third);
  if (!thrice || *thrice != *twice) abort();
  if (ds::encode_key_bytes(ds::canonicalize_cbor(std::move(v).value())) != *once) abort();
  return 0;
}
