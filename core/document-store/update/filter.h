// Edit filters: the conditions an edit sets on the current state of its
// document, and the positional `$` segment that lets an update address the
// array element a condition found.
//
// Matching walks each equality predicate's dotted path through the document;
// where a non-index segment meets an array, the elements are searched and the
// first one that satisfies the rest of the path is remembered as a binding.
// Binding rewrites `items.$.done` into `items.<index>.done` with those
// bindings, so a recorded update never holds `$`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/errors.h"
#include "document-store/operators.h"
#include "document-store/persistence.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

// The array at `prefix` had its element `index` satisfy a predicate.
struct PositionalBinding {
  std::string prefix;
  uint64_t index = 0;
  bool operator==(const PositionalBinding&) const = default;
};

// Bindings in predicate order, at most one per predicate. Only Eq predicates
// are accepted; the one on `hash` names the document and is skipped here.
platform::Result<std::vector<PositionalBinding>, FilterError> match_edit_filter(const Document& doc,
                                                                                const Filter& filter);

// The path with its one `$` segment replaced by the index of the first binding
// whose prefix is the path before it; paths without `$` come back unchanged.
platform::Result<std::string, FilterError> resolve_positional_path(std::string_view path,
                                                                   const std::vector<PositionalBinding>& bindings);

// Nothing when no path of the plan holds `$` (keep the plan); else the plan
// with every path resolved. When two paths of one map resolve to the same
// path, the one that sorts later wins.
platform::Result<std::optional<UpdatePlan>, FilterError> bind_positional_paths(
    const UpdatePlan& plan, const std::vector<PositionalBinding>& bindings);

}  // namespace ds
