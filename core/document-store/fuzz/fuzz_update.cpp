// Outside updates (as CBOR) through parsing and application: no crash, the
// recorded form of a parsed plan parses back to the same plan, and applying
// it to a small document either succeeds or fails cleanly.
#include <cstdlib>

#include "document-store/cbor.h"
#include "document-store/operators.h"

namespace {

void check(const ds::Value& update) {
  auto plan = ds::parse_update(update);
  if (!plan) return;
  auto again = ds::parse_update(ds::update_to_cbor(*plan));
  if (!again) abort();
  // NaN never equals itself, so compare the recorded bytes instead of the plans.
  if (ds::encode_key_bytes(ds::update_to_cbor(*again)) != ds::encode_key_bytes(ds::update_to_cbor(*plan))) abort();
  ds::Document doc;
  doc.set("a", ds::array_value({ds::int_value(1), ds::map_value({{ds::text_value("b"), ds::int_value(2)}})}));
  doc.set("n", ds::int_value(5));
  (void)ds::apply_update(doc, *plan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks an operator to wrap the rest in, so random input
  // reaches the operators' own checks and not only the outer shape.
  static const char* const ops[] = {"$set", "@set", "$unset", "$inc", "$push", "$pull", "$pullAll", "$addToSet"};
  auto v = ds::decode_cbor_item(std::span<const uint8_t>(data + 1, size - 1));
  if (!v) return 0;
  check(*v);
  check(ds::map_value({{ds::text_value(ops[data[0] % 8]), std::move(v).value()}}));
  return 0;
}
