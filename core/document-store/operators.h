// Update documents: a CBOR map of operators ($set, $unset, $inc, $push, $pull,
// $pullAll, $addToSet, $delete, $restore) parsed into an UpdatePlan, written
// back as the update an edit records, and applied to a document.
//
// Updates are normalised first: in every text map key, '@' becomes '$' and
// then ':' becomes '.', so "@set" {"profile:name": x} sets profile.name.
// Operators apply in one fixed order whatever the order of their keys:
// inc, set, unset, pull, pullAll, push, addToSet.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document-store/errors.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

// The value of one $addToSet path: one value, or the elements of an $each array.
struct AddToSetArg {
  enum class Kind { Single, Each };
  Kind kind = Kind::Single;
  Array values;  // Single: exactly one
  friend bool operator==(const AddToSetArg&, const AddToSetArg&) = default;
};

// Ordered maps are in ascending bytewise path order, one entry per path.
struct UpdatePlan {
  std::vector<std::string> unset;  // input order, repeats kept
  std::map<std::string, Value> set;
  std::map<std::string, int64_t> inc;
  std::map<std::string, Value> push;
  std::map<std::string, Value> pull;  // the removal criterion
  std::map<std::string, Array> pull_all;
  std::map<std::string, AddToSetArg> add_to_set;
  bool delete_ = false;
  bool restore = false;
  friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};

// The segments of a dotted path; empty segments are kept ("a..b" has three).
std::vector<std::string_view> split_path(std::string_view path);
// Digits without a leading zero (or "0") worth less than 2^64.
std::optional<uint64_t> index_segment(std::string_view segment);

// A copy with every text map key at any depth normalised; tags are left untouched.
Value convert_update_value(const Value& v);
// The (text key, value) entries of one operator's map, in map order.
platform::Result<std::vector<std::pair<std::string, Value>>, OperatorError> parse_operator_entries(
    const Value& v, std::string_view operator_name);
// Fails only with OperatorError Invalid; unknown keys are ignored. A path of
// more than MAX_DECODE_DEPTH segments is refused.
platform::Result<UpdatePlan, OperatorError> parse_update(const Value& update);
// The update map an edit records; parse_update of it gives the plan back.
Value update_to_cbor(const UpdatePlan& plan);

// The next state of `doc`: nothing when the plan deletes it. Works on a copy;
// on failure the input is untouched and no state exists.
platform::Result<std::optional<Document>, OperatorError> apply_update(const Document& doc,
                                                                      const UpdatePlan& plan);

}  // namespace ds
