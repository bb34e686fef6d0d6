// Document diff for saves: the update that turns a document's stored user
// content into a whole new version the caller hands in.
//
// A bounded structural diff finds a few $set and $unset paths when the two
// versions differ in few places; past the change limit of one level, or the
// depth limit, it gives up and the update sets every top-level field of the
// new version and unsets the top-level fields the new version dropped.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document-store/errors.h"
#include "document-store/operators.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

// The limits the document save path uses.
inline constexpr size_t MAX_DIFF_CHANGES = 3;
inline constexpr size_t MAX_DIFF_DEPTH = 10;

struct ChangeSet {
  std::vector<std::pair<std::string, Value>> sets;  // in the order found
  std::vector<std::string> unsets;                  // in the order found
};

// Nothing when the caller must replace the whole value.
std::optional<ChangeSet> diff_for_update(const Value& old_value, const Value& new_value, size_t max_changes,
                                         size_t max_depth, size_t depth);

// A plan of set and unset entries only; nothing when the contents are equal.
// A change under a key that no path can name (empty, or holding a dot) sets
// the nearest level above it that can be named, whole.
std::optional<UpdatePlan> diff_to_update(const Value& old_content, const Value& new_content, size_t max_changes,
                                         size_t max_depth);

// The update a save applies, with the save path's limits: applied to the old
// content it gives exactly the new one. InvalidShape when a top-level key
// holding a dot changes, since no update path can name it.
platform::Result<std::optional<UpdatePlan>, StoreError> save_update(const Value& old_content,
                                                                   const Value& new_content);

}  // namespace ds
