#include "document-store/diff.h"

#include <algorithm>
#include <unordered_set>

namespace ds {

namespace {

std::string joined(const std::string& outer, const std::string& inner) {
  return inner.empty() ? outer : outer + "." + inner;
}

// Adds the change of one position or key; false when the level overflows.
void add_nested(ChangeSet& out, const std::string& seg, const Value& o, const Value& n, size_t max_changes,
                size_t max_depth, size_t depth) {
  auto inner = diff_for_update(o, n, max_changes, max_depth, depth + 1);
  if (!inner) {
    out.sets.emplace_back(seg, n);
    return;
  }
  for (auto& [p, v] : inner->sets) out.sets.emplace_back(joined(seg, p), std::move(v));
  for (auto& p : inner->unsets) out.unsets.push_back(joined(seg, p));
}

size_t count(const ChangeSet& c) { return c.sets.size() + c.unsets.size(); }

// A key an update path can name: a dot would split it and an empty segment
// would be taken for the level itself.
bool nameable(const std::string& key) { return !key.empty() && key.find('.') == std::string::npos; }

}  // namespace

std::optional<ChangeSet> diff_for_update(const Value& o, const Value& n, size_t max_changes, size_t max_depth,
                                         size_t depth) {
  if (depth >= max_depth) return std::nullopt;
  if (o == n) return ChangeSet{};
  if (o.is_bytes() || n.is_bytes() || o.kind != n.kind) return std::nullopt;
  ChangeSet out;
  if (o.is_array()) {
    if (o.array.size() != n.array.size()) return std::nullopt;
    for (size_t i = 0; i < o.array.size(); ++i) {
      if (o.array[i] == n.array[i]) continue;
      // An element replaced whole cannot be a path of its own: $set stores
      // only into maps, so "tags.1" would change nothing and the save would
      // lose it. The array is then set whole by the level above.
      auto inner = diff_for_update(o.array[i], n.array[i], max_changes, max_depth, depth + 1);
      if (!inner) return std::nullopt;
      const std::string seg = std::to_string(i);
      for (auto& [p, v] : inner->sets) out.sets.emplace_back(joined(seg, p), std::move(v));
      for (auto& p : inner->unsets) out.unsets.push_back(joined(seg, p));
      if (count(out) > max_changes) return std::nullopt;
    }
    return out;
  }
  if (o.is_map()) {
    std::unordered_set<std::string> seen;
    // A change under a key no path can name is made by setting this level
    // whole, from the nearest level above that can be named.
    for (const MapEntry& e : o.map) {
      if (!e.key.is_text()) continue;
      seen.insert(e.key.text);
      const Value* nv = map_get(n.map, e.key.text);
      if (nv && *nv == e.value) continue;
      if (!nameable(e.key.text)) return std::nullopt;
      if (!nv)
        out.unsets.push_back(e.key.text);
      else
        add_nested(out, e.key.text, e.value, *nv, max_changes, max_depth, depth);
      if (count(out) > max_changes) return std::nullopt;
    }
    for (const MapEntry& e : n.map) {
      if (!e.key.is_text() || seen.count(e.key.text)) continue;
      // Only the first entry of a repeated key counts, as every lookup does.
      if (map_get(n.map, e.key.text) != &e.value) continue;
      if (!nameable(e.key.text)) return std::nullopt;
      seen.insert(e.key.text);
      out.sets.emplace_back(e.key.text, e.value);
      if (count(out) > max_changes) return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<UpdatePlan> diff_to_update(const Value& old_content, const Value& new_content, size_t max_changes,
                                         size_t max_depth) {
  auto changes = diff_for_update(old_content, new_content, max_changes, max_depth, 0);
  UpdatePlan plan;
  if (!changes) {
    // Whole replacement. Top-level keys the new version dropped are unset as
    // well: setting the remaining fields alone would keep them and report a
    // successful save.
    for (const MapEntry& e : new_content.map) {
      if (!e.key.is_text() || plan.set.count(e.key.text)) continue;
      // An unchanged key holding a dot is left alone: as a path it would
      // name another field.
      if (e.key.text.find('.') != std::string::npos) {
        const Value* old_value = old_content.is_map() ? map_get(old_content.map, e.key.text) : nullptr;
        if (old_value && *old_value == *map_get(new_content.map, e.key.text)) continue;
      }
      plan.set.emplace(e.key.text, e.value);
    }
    if (old_content.is_map()) {
      for (const MapEntry& e : old_content.map) {
        if (!e.key.is_text() || map_get(new_content.map, e.key.text)) continue;
        if (std::find(plan.unset.begin(), plan.unset.end(), e.key.text) == plan.unset.end())
          plan.unset.push_back(e.key.text);
      }
    }
    return plan;
  }
  if (changes->sets.empty() && changes->unsets.empty()) return std::nullopt;
  plan.unset = std::move(changes->unsets);
  for (auto& [p, v] : changes->sets) plan.set[p] = std::move(v);
  return plan;
}

platform::Result<std::optional<UpdatePlan>, StoreError> save_update(const Value& old_content,
                                                                   const Value& new_content) {
  // A top-level key has no level above it to be set from: an update can name
  // it only as a single segment, so it must not hold a dot.
  for (const Value* content : {&old_content, &new_content}) {
    if (!content->is_map()) continue;
    const Value& other = content == &old_content ? new_content : old_content;
    for (const MapEntry& e : content->map) {
      if (!e.key.is_text() || e.key.text.find('.') == std::string::npos) continue;
      const Value* there = other.is_map() ? map_get(other.map, e.key.text) : nullptr;
      if (there && *there == *map_get(content->map, e.key.text)) continue;
      return platform::fail(StoreError::invalid_shape("a top-level key holding a dot cannot be saved: '" +
                                                      e.key.text + "'"));
    }
  }
  return diff_to_update(old_content, new_content, MAX_DIFF_CHANGES, MAX_DIFF_DEPTH);
}

}  // namespace ds
