/*
 * Tests a document against the equality conditions of an edit and turns each `$` in the edit's
 * update into the index of an array element that a condition found. Matching comes first and
 * yields the bindings; rewriting then hands them, with each path of the plan, to
 * resolve_positional_path. An index is a position in the document that was matched, so the
 * bindings fit an update only while that array is unchanged. Nothing is kept between calls. The
 * first problem ends the work: a mismatch when the document differs, invalid when the request
 * itself cannot be carried out.
 */
#include "document-store/update/filter.h"

#include <map>

namespace ds {

using platform::fail;

namespace {

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Rebuilds the path before segment number count: items.id with count 1 gives items. Matching and
// resolving both build their prefixes here, so the two can be compared as plain text.
std::string join(const std::vector<std::string_view>& segs, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    out += segs[i];
  }
  return out;
}

// Walks `segs` from `v` without searching: maps by key, arrays by index only.
const Value* walk_plain(const Value* v, const std::vector<std::string_view>& segs, size_t from) {
  // A name that meets a further array ends the walk with null, since index_segment gives no index
  // for it. One predicate therefore searches one array at most.
  for (size_t i = from; i < segs.size(); ++i) {
    if (v->is_map()) {
      v = map_get(v->map, segs[i]);
      if (!v) return nullptr;
    } else if (v->is_array()) {
      auto idx = index_segment(segs[i]);
      if (!idx || *idx >= v->array.size()) return nullptr;
      v = &v->array[size_t(*idx)];
    } else {
      return nullptr;
    }
  }
  return v;
}

// Only a whole segment counts, so items.$x.y is an ordinary path.
bool has_positional(std::string_view path) {
  for (std::string_view s : split_path(path))
    if (s == "$") return true;
  return false;
}

template <class T>
platform::Result<std::map<std::string, T>, FilterError> rebind(const std::map<std::string, T>& in,
                                                               const std::vector<PositionalBinding>& b) {
  std::map<std::string, T> out;
  // Ascending old paths: a later old path overwrites an earlier one that
  // resolved to the same new path.
  for (const auto& [path, value] : in) {
    auto p = resolve_positional_path(path, b);
    if (!p) return fail(p.error());
    // `$` sorts before the digits: with index 1, items.$.done is written first and a literal
    // items.1.done then overwrites its value.
    out[p.value()] = value;
  }
  return out;
}

}  // namespace

platform::Result<std::vector<PositionalBinding>, FilterError> match_edit_filter(const Document& doc,
                                                                                const Filter& filter) {
  std::vector<PositionalBinding> bindings;
  for (const FilterPredicate& pred : filter) {
    // Tested before the skip of hash below, so a null test on hash is refused as well.
    if (pred.kind != FilterPredicate::Kind::Eq)
      return fail(FilterError::invalid("edit filters support only equality predicates, got " + diagnostic(pred)));
    if (pred.field == "hash") continue;
    const std::string& path = pred.field;
    auto segs = split_path(path);
    const Value* cur = &doc.value();
    // Set once a search has compared the value itself. The cursor then still points at the array,
    // so the comparison after the loop must be skipped.
    bool searched = false;
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view seg = segs[i];
      if (cur->is_map()) {
        const Value* next = map_get(cur->map, seg);
        if (!next)
          return fail(FilterError::mismatch(quoted(path) + " does not match: no field " + quoted(seg)));
        cur = next;
      } else if (cur->is_array()) {
        // An index picks its element directly and leaves no binding, so a predicate on items.1.id
        // does not help to resolve items.$.
        if (auto idx = index_segment(seg)) {
          if (*idx >= cur->array.size())
            return fail(FilterError::mismatch(quoted(path) + " does not match: index " + std::to_string(*idx) +
                                              " out of range"));
          cur = &cur->array[size_t(*idx)];
          continue;
        }
        std::string prefix = join(segs, i);
        bool found = false;
        for (size_t e = 0; e < cur->array.size(); ++e) {
          // Starts at segment i, not i + 1: the segment that met the array is the first one to
          // look up inside the element. An element lacking the path is passed over, not an error.
          const Value* end = walk_plain(&cur->array[e], segs, i);
          if (end && *end == pred.value) {
            bindings.push_back({prefix, e});
            found = true;
            break;
          }
        }
        if (!found)
          return fail(FilterError::mismatch(quoted(path) + " does not match: no element of " + quoted(prefix) +
                                            " matches"));
        searched = true;
        break;
      } else {
        return fail(FilterError::mismatch(quoted(path) + " does not match: " + quoted(seg) +
                                          " traverses a non-container"));
      }
    }
    if (!searched && !(*cur == pred.value)) return fail(FilterError::mismatch(quoted(path) + " does not match"));
  }
  return bindings;
}

platform::Result<std::string, FilterError> resolve_positional_path(std::string_view path,
                                                                   const std::vector<PositionalBinding>& bindings) {
  auto segs = split_path(path);
  size_t count = 0, at = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] == "$") {
      // Keeps the position of the first `$`; later ones only raise the count.
      if (count++ == 0) at = i;
    }
  }
  if (count == 0) return std::string(path);
  // Comes before the root test, so $.$ is reported as having too many and not as standing at the
  // root.
  if (count > 1) return fail(FilterError::invalid("at most one positional $ per path: " + quoted(path)));
  if (at == 0) return fail(FilterError::invalid("cannot resolve $ at root of path " + quoted(path)));
  std::string prefix = join(segs, at);
  for (const PositionalBinding& b : bindings) {
    // With two predicates on one array, such as bindings (items,1) and (items,0), the earlier one
    // decides and `$` becomes 1.
    if (b.prefix != prefix) continue;
    std::string out;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (i) out += '.';
      if (i == at)
        out += std::to_string(b.index);
      else
        out += segs[i];
    }
    return out;
  }
  return fail(FilterError::invalid("cannot resolve $ in " + quoted(path) + ": no filter predicate matched an element of " +
                                   quoted(prefix)));
}

platform::Result<std::optional<UpdatePlan>, FilterError> bind_positional_paths(
    const UpdatePlan& plan, const std::vector<PositionalBinding>& bindings) {
  bool any = false;
  // Generic because the operator maps hold different value types. Scanning first means a plan
  // without `$` is never copied.
  auto scan = [&](const auto& m) {
    for (const auto& entry : m)
      if (has_positional(entry.first)) any = true;
  };
  scan(plan.set);
  scan(plan.inc);
  scan(plan.push);
  scan(plan.pull);
  scan(plan.pull_all);
  scan(plan.add_to_set);
  for (const std::string& p : plan.unset)
    if (has_positional(p)) any = true;
  if (!any) return std::optional<UpdatePlan>{};

  UpdatePlan out;
  // The new plan starts empty, so a field not carried over here or below would be lost, but only
  // for plans that hold `$`. A further operator needs both a scan above and a rebuild below.
  out.delete_ = plan.delete_;
  out.restore = plan.restore;
  {
    // The order of these blocks decides which error is reported when several paths cannot be
    // resolved.
    auto r = rebind(plan.set, bindings);
    if (!r) return fail(r.error());
    out.set = std::move(r.value());
  }
  {
    auto r = rebind(plan.inc, bindings);
    if (!r) return fail(r.error());
    out.inc = std::move(r.value());
  }
  {
    auto r = rebind(plan.push, bindings);
    if (!r) return fail(r.error());
    out.push = std::move(r.value());
  }
  {
    auto r = rebind(plan.pull, bindings);
    if (!r) return fail(r.error());
    out.pull = std::move(r.value());
  }
  {
    auto r = rebind(plan.pull_all, bindings);
    if (!r) return fail(r.error());
    out.pull_all = std::move(r.value());
  }
  {
    auto r = rebind(plan.add_to_set, bindings);
    if (!r) return fail(r.error());
    out.add_to_set = std::move(r.value());
  }
  // A list, not a map: order is kept, and two paths that resolve to the same one both stay.
  for (const std::string& p : plan.unset) {
    auto r = resolve_positional_path(p, bindings);
    if (!r) return fail(r.error());
    out.unset.push_back(std::move(r.value()));
  }
  return std::optional<UpdatePlan>(std::move(out));
}

}  // namespace ds
