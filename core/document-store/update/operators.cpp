/*
 * Turns a CBOR update into an UpdatePlan and runs such a plan on a document. parse_update
 * normalises a copy of the input, checks the shape of the operators it knows and files their
 * arguments under dotted paths; update_to_cbor writes a plan back in a form parse_update reads.
 * apply_update edits a copy of the document's value, finding the place of each path with target
 * and descend, which rest on split_path and index_segment. A plan doesn't record the order of the
 * operators in the input, so apply_update runs them in a fixed order of its own.
 */
#include "document-store/operators.h"

#include <algorithm>

#include "document-store/cbor.h"

namespace ds {

namespace {

using platform::fail;

// Tied to the decoder's depth limit because a path of n segments can create n levels of nesting.
constexpr size_t MAX_PATH_SEGMENTS = MAX_DECODE_DEPTH;

// Rewrites '@' to '$' and ':' to '.', so "@set" becomes "$set" and "profile:name" becomes
// "profile.name".
std::string normalise_key(std::string k) {
  for (char& c : k)
    if (c == '@') c = '$';
  for (char& c : k)
    if (c == ':') c = '.';
  return k;
}

// Rewrites text keys at any depth of maps and arrays; text values stay as they are. Two keys that
// become equal, such as "c.d" and "c:d", both stay in the map as separate entries.
void normalise(Value& v) {
  switch (v.kind) {
    case Value::Kind::Array:
      for (Value& e : v.array) normalise(e);
      break;
    case Value::Kind::Map:
      for (MapEntry& e : v.map) {
        if (e.key.is_text()) e.key.text = normalise_key(std::move(e.key.text));
        normalise(e.value);
      }
      break;
    default: break;  // tags and their insides stay as they are
  }
}

// The parent map of the path's last segment, or nullptr. With `create`,
// missing maps along the way are appended as empty maps.
Value* descend(Value& state, const std::vector<std::string_view>& segs, bool create) {
  Value* cur = &state;
  // Stops one short of the end, since the last segment names the field itself. A path of one
  // segment skips the loop and yields the root.
  for (size_t i = 0; i + 1 < segs.size(); i++) {
    if (cur->is_map()) {
      Value* next = map_get(cur->map, segs[i]);
      // A newly created map is empty, so each later segment is missing too and gets created as
      // well. A walk that ends in nullptr has therefore added nothing to the state.
      if (!next) {
        if (!create) return nullptr;
        cur->map.push_back(MapEntry{text_value(std::string(segs[i])), map_value()});
        // Taken only after the push_back, which may move the map's entries to new storage.
        next = &cur->map.back().value;
      }
      cur = next;
    } else if (cur->is_array()) {
      // A number counts as an index only inside an array; in a map the same segment is looked up
      // as a text key. Arrays are never extended here, even with `create`.
      auto idx = index_segment(segs[i]);
      if (!idx || *idx >= cur->array.size()) return nullptr;
      cur = &cur->array[size_t(*idx)];
    } else {
      return nullptr;
    }
  }
  // The last segment must be a key in a map, so "tags.0" on an array `tags` has no parent and
  // can't replace an element.
  return cur->is_map() ? cur : nullptr;
}

// Where a path ends: `parent` points into the state and `field` views the path string, so both
// must outlive it. Adding or removing entries higher up in the state can leave `parent` dangling,
// which is why a target is looked up afresh for each path.
struct Target {
  Value* parent;
  std::string_view field;
};

Target target(Value& state, const std::string& path, bool create) {
  auto segs = split_path(path);
  // split_path returns at least one segment, so back() is valid even for an empty path.
  return {descend(state, segs, create), segs.back()};
}

// A pull criterion entry holds for an element when walking its dotted key
// through maps only reaches a value equal to the entry's value.
bool criterion_holds(const Value& element, const MapEntry& entry) {
  if (!entry.key.is_text()) return false;
  const Value* cur = &element;
  for (std::string_view seg : split_path(entry.key.text)) {
    // Arrays aren't entered by index here, unlike in descend: the key "a.b" doesn't reach into
    // {"a": [{"b": 1}]}.
    if (!cur->is_map()) return false;
    cur = map_get(cur->map, seg);
    if (!cur) return false;
  }
  return *cur == entry.value;
}

// A criterion that isn't a map must equal the element. A map lists conditions that must all hold,
// and the element may have further fields; an empty map has no conditions and so matches every
// element.
bool pull_matches(const Value& element, const Value& criterion) {
  if (!criterion.is_map()) return element == criterion;
  for (const MapEntry& e : criterion.map)
    if (!criterion_holds(element, e)) return false;
  return true;
}

bool contains(const Array& a, const Value& v) {
  for (const Value& e : a)
    if (e == v) return true;
  return false;
}

// Keeps the elements for which `keep` is true, in their old order. `keep` sees each element before
// it is moved out.
template <class Keep>
void remove_if_not(Array& a, Keep keep) {
  Array kept;
  kept.reserve(a.size());
  for (Value& e : a)
    if (keep(e)) kept.push_back(std::move(e));
  a = std::move(kept);
}

}  // namespace

// A path with n dots gives n + 1 segments, empty ones included: "a..b" gives "a", "", "b". The
// views point into `path`, so its characters must outlive the result.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

std::optional<uint64_t> index_segment(std::string_view s) {
  // Leading zeros are refused so that each index has one spelling: "0" passes, "07" doesn't.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tests whether v * 10 + d would overflow before computing it. For "18446744073709551616" the
    // last step has v = 1844674407370955161 and d = 6; the limit is then 1844674407370955160, so
    // it is refused, while a final 5 still fits.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Value convert_update_value(const Value& v) {
  Value out = v;
  normalise(out);
  return out;
}

// Keeps the entries in input order with repeated keys; the caller decides what a repeat means.
platform::Result<std::vector<std::pair<std::string, Value>>, OperatorError> parse_operator_entries(
    const Value& v, std::string_view operator_name) {
  if (!v.is_map()) return fail(OperatorError::invalid(std::string(operator_name) + " must be a CBOR map"));
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(v.map.size());
  for (const MapEntry& e : v.map) {
    if (!e.key.is_text())
      return fail(OperatorError::invalid(std::string(operator_name) + " key must be text, got " + diagnostic(e.key)));
    out.emplace_back(e.key.text, e.value);
  }
  return out;
}

// The first bad entry ends parsing with its error, and the plan filled so far is dropped. Where a
// path occurs twice under one operator the last value wins, except for $unset, which lists every
// occurrence.
platform::Result<UpdatePlan, OperatorError> parse_update(const Value& update) {
  Value u = convert_update_value(update);
  if (!u.is_map()) return fail(OperatorError::invalid("update must be a CBOR map"));
  UpdatePlan plan;
  for (const MapEntry& op : u.map) {
    if (!op.key.is_text())
      return fail(OperatorError::invalid("update operator key must be text, got " + diagnostic(op.key)));
    const std::string& name = op.key.text;
    if (name == "$delete") {
      // Only the boolean true sets the flag; another value, such as 1, is ignored without an
      // error.
      if (op.value.is_bool() && op.value.boolean) plan.delete_ = true;
      continue;
    }
    if (name == "$restore") {
      if (op.value.is_bool() && op.value.boolean) plan.restore = true;
      continue;
    }
    if (name != "$set" && name != "$unset" && name != "$inc" && name != "$push" && name != "$pull" &&
        name != "$pullAll" && name != "$addToSet")
      continue;  // unknown keys are ignored
    auto entries = parse_operator_entries(op.value, name);
    if (!entries) return fail(std::move(entries).error());
    for (auto& [path, value] : *entries) {
      // Each segment of a created path is one more level of nesting; the
      // store cannot read back (or safely walk) a document nested deeper
      // than its decoder allows, so such paths are refused here.
      if (std::count(path.begin(), path.end(), '.') >= long(MAX_PATH_SEGMENTS))
        return fail(OperatorError::invalid(name + " path has more than " + std::to_string(MAX_PATH_SEGMENTS) +
                                           " segments"));
      if (name == "$set") {
        plan.set.insert_or_assign(path, std::move(value));
      } else if (name == "$unset") {
        plan.unset.push_back(path);
      } else if (name == "$inc") {
        if (!value.is_integer()) return fail(OperatorError::invalid("$inc." + path + " must be an integer"));
        // Value integers are 128 bits wide, so the range is checked before the cast to int64_t,
        // which then loses nothing.
        if (value.integer < Int(INT64_MIN) || value.integer > Int(INT64_MAX))
          return fail(OperatorError::invalid("$inc." + path + " value " + int_to_string(value.integer) +
                                             " doesn't fit in i64"));
        plan.inc.insert_or_assign(path, int64_t(value.integer));
      } else if (name == "$push") {
        plan.push.insert_or_assign(path, std::move(value));
      } else if (name == "$pull") {
        plan.pull.insert_or_assign(path, std::move(value));
      } else if (name == "$pullAll") {
        if (!value.is_array()) return fail(OperatorError::invalid("$pullAll." + path + " must be an array"));
        plan.pull_all.insert_or_assign(path, std::move(value.array));
      } else {  // $addToSet
        AddToSetArg arg;
        // Other keys beside an array-valued $each are dropped. If $each isn't an array, the whole
        // map is the one element to add.
        const Value* each = value.is_map() ? map_get(value.map, "$each") : nullptr;
        if (each && each->is_array()) {
          arg.kind = AddToSetArg::Kind::Each;
          arg.values = each->array;
        } else {
          arg.values.push_back(std::move(value));
        }
        plan.add_to_set.insert_or_assign(path, std::move(arg));
      }
    }
  }
  return plan;
}

// Operators come out in a fixed order and empty ones are left out, so an empty plan gives an empty
// map.
Value update_to_cbor(const UpdatePlan& plan) {
  Value out = map_value();
  auto add = [&](const char* key, Map entries) { out.map.push_back({text_value(key), map_value(std::move(entries))}); };
  auto of_map = [](const std::map<std::string, Value>& m) {
    Map entries;
    for (const auto& [path, v] : m) entries.push_back({text_value(path), v});
    return entries;
  };
  if (!plan.set.empty()) add("$set", of_map(plan.set));
  if (!plan.unset.empty()) {
    Map entries;
    // parse_update uses only the path of an $unset entry, so the value is a filler. A path listed
    // twice is written twice.
    for (const std::string& path : plan.unset) entries.push_back({text_value(path), text_value("")});
    add("$unset", std::move(entries));
  }
  if (!plan.inc.empty()) {
    Map entries;
    for (const auto& [path, n] : plan.inc) entries.push_back({text_value(path), int_value(n)});
    add("$inc", std::move(entries));
  }
  if (!plan.push.empty()) add("$push", of_map(plan.push));
  if (!plan.pull.empty()) add("$pull", of_map(plan.pull));
  if (!plan.pull_all.empty()) {
    Map entries;
    for (const auto& [path, values] : plan.pull_all) entries.push_back({text_value(path), array_value(values)});
    add("$pullAll", std::move(entries));
  }
  if (!plan.add_to_set.empty()) {
    Map entries;
    for (const auto& [path, arg] : plan.add_to_set) {
      // The $each wrapper keeps the kind across a round trip: without it, a list of values would
      // read back as one array element. The other kind needs exactly one value, as front() is
      // taken.
      if (arg.kind == AddToSetArg::Kind::Each)
        entries.push_back({text_value(path), map_value({{text_value("$each"), array_value(arg.values)}})});
      else
        entries.push_back({text_value(path), arg.values.front()});
    }
    add("$addToSet", std::move(entries));
  }
  if (plan.delete_) out.map.push_back({text_value("$delete"), bool_value(true)});
  if (plan.restore) out.map.push_back({text_value("$restore"), bool_value(true)});
  return out;
}

// An empty optional means the document is deleted, and then no other operator runs. Otherwise the
// order is $inc, $set, $unset, $pull, $pullAll, $push, $addToSet, so a $set overrides an $inc on
// the same path and an $unset removes what $set wrote. `doc` is untouched even on failure, because
// edits go to `state`. The restore flag isn't read here.
platform::Result<std::optional<Document>, OperatorError> apply_update(const Document& doc, const UpdatePlan& plan) {
  if (plan.delete_) return std::optional<Document>();
  Value state = doc.value();

  for (const auto& [path, by] : plan.inc) {
    Target t = target(state, path, true);
    // A path blocked by a scalar or a missing array element is skipped, not reported as an error.
    if (!t.parent) continue;
    Value* field = map_get(t.parent->map, t.field);
    if (!field) {
      t.parent->map.push_back({text_value(std::string(t.field)), int_value(by)});
      continue;
    }
    if (!field->is_integer()) return fail(OperatorError::inc_non_numeric(path));
    // The old value is taken by its low 64 bits as signed; the sum wraps.
    uint64_t low = uint64_t((unsigned __int128)field->integer);
    // Adding as unsigned makes the wrap well defined: 2^64-1 plus 1 gives 0, and 2^63-1 plus 1
    // gives -2^63.
    field->integer = Int(int64_t(low + uint64_t(by)));
  }

  for (const auto& [path, v] : plan.set) {
    Target t = target(state, path, true);
    if (t.parent) map_set(t.parent->map, t.field, v);
  }

  for (const std::string& path : plan.unset) {
    // Looked up without `create`, so removing a missing field leaves no empty maps behind.
    Target t = target(state, path, false);
    if (!t.parent) continue;
    Map& m = t.parent->map;
    for (auto it = m.begin(); it != m.end(); ++it)
      if (it->key.is_text() && it->key.text == t.field) {
        m.erase(it);
        break;
      }
  }

  for (const auto& entry : plan.pull) {
    const std::string& path = entry.first;
    const Value& criterion = entry.second;
    Target t = target(state, path, false);
    Value* field = t.parent ? map_get(t.parent->map, t.field) : nullptr;
    // A missing field or one that isn't an array is left alone, whereas $push and $addToSet fail
    // on a field of another kind.
    if (!field || !field->is_array()) continue;
    remove_if_not(field->array, [&](const Value& e) { return !pull_matches(e, criterion); });
  }

  for (const auto& entry : plan.pull_all) {
    const std::string& path = entry.first;
    const Array& values = entry.second;
    Target t = target(state, path, false);
    Value* field = t.parent ? map_get(t.parent->map, t.field) : nullptr;
    if (!field || !field->is_array()) continue;
    remove_if_not(field->array, [&](const Value& e) { return !contains(values, e); });
  }

  for (const auto& [path, v] : plan.push) {
    Target t = target(state, path, true);
    if (!t.parent) continue;
    Value* field = map_get(t.parent->map, t.field);
    if (!field) {
      t.parent->map.push_back({text_value(std::string(t.field)), array_value({v})});
    } else if (field->is_array()) {
      field->array.push_back(v);
    } else {
      return fail(OperatorError::push_non_array(path));
    }
  }

  for (const auto& [path, arg] : plan.add_to_set) {
    Target t = target(state, path, true);
    if (!t.parent) continue;
    Value* field = map_get(t.parent->map, t.field);
    if (!field) {
      Array fresh;
      // Duplicates within the argument collapse too: [1, 1, 2] creates [1, 2]. An empty list still
      // creates an empty array.
      for (const Value& c : arg.values)
        if (!contains(fresh, c)) fresh.push_back(c);
      t.parent->map.push_back({text_value(std::string(t.field)), array_value(std::move(fresh))});
    } else if (field->is_array()) {
      // Each value is checked against the growing array, so adding [1, 1, 2] to [2] gives [2, 1].
      // Duplicates already in the field stay.
      for (const Value& c : arg.values)
        if (!contains(field->array, c)) field->array.push_back(c);
    } else {
      return fail(OperatorError::add_to_set_non_array(path));
    }
  }

  // The dereference holds because `state` began as a document's map and the steps above only
  // change what is inside it.
  return std::optional<Document>(*Document::from_value(std::move(state)));
}

}  // namespace ds
