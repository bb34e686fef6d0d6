/*
 * Builds the filter predicates that storage queries are made from, prints them for diagnostics,
 * and converts stored rows into the shapes callers want. A Filter is a list that eq and eq_hash
 * take by value, extend and return, so calls can be chained; starting from an empty list gives a
 * one-predicate filter.
 */
#include "document-store/persistence.h"

namespace ds {

FilterPredicate FilterPredicate::eq(std::string field, Value v) {
  FilterPredicate p;
  p.kind = Kind::Eq;
  p.field = std::move(field);
  p.value = std::move(v);
  return p;
}

FilterPredicate FilterPredicate::is_null(std::string field) {
  FilterPredicate p;
  p.kind = Kind::IsNull;
  p.field = std::move(field);
  return p;
}

FilterPredicate FilterPredicate::has_key(std::string field, std::string key) {
  FilterPredicate p;
  p.kind = Kind::HasKey;
  p.field = std::move(field);
  p.key = std::move(key);
  return p;
}

FilterPredicate FilterPredicate::in(std::string field, std::vector<Value> values) {
  FilterPredicate p;
  p.kind = Kind::In;
  p.field = std::move(field);
  p.values = std::move(values);
  return p;
}

FilterPredicate FilterPredicate::mentions(std::string field, std::string text) {
  FilterPredicate p;
  p.kind = Kind::Mentions;
  p.field = std::move(field);
  p.key = std::move(text);
  return p;
}

static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Strings are wrapped in quotes without escaping, so the text is for reading and not for parsing
// back. An In with values a and b prints as In("field", [a, b]), an empty list as [].
std::string diagnostic(const FilterPredicate& p) {
  switch (p.kind) {
    case FilterPredicate::Kind::Eq:
      return "Eq(" + quoted(p.field) + ", " + diagnostic(p.value) + ")";
    case FilterPredicate::Kind::IsNull:
      return "IsNull(" + quoted(p.field) + ")";
    case FilterPredicate::Kind::HasKey:
      return "HasKey(" + quoted(p.field) + ", " + quoted(p.key) + ")";
    case FilterPredicate::Kind::Mentions:
      return "Mentions(" + quoted(p.field) + ", " + quoted(p.key) + ")";
    case FilterPredicate::Kind::In: {
      std::string out = "In(" + quoted(p.field) + ", [";
      for (size_t i = 0; i < p.values.size(); i++) {
        if (i) out += ", ";
        out += diagnostic(p.values[i]);
      }
      return out + "])";
    }
  }
  return "?";
}

Filter eq(Filter f, std::string field, Value v) {
  f.push_back(FilterPredicate::eq(std::move(field), std::move(v)));
  return f;
}

Filter eq_hash(Filter f, const Hash32& hash) {
  f.push_back(FilterPredicate::eq("hash", bytes_value(std::span<const uint8_t>(hash))));
  return f;
}

// A missing row is a success holding nothing; a failed read stays an error, so callers can tell
// the two apart.
PResult<std::optional<Document>> Persistence::persistence_get_converted(const Hash32& hash) {
  auto row = get_document(hash);
  if (!row) return platform::fail(std::move(row).error());
  if (!row->has_value()) return std::optional<Document>();
  return std::optional<Document>(std::move((*row)->doc));
}

// prev, root and doc_type are left out; cbor is passed on as stored.
SyncRecord convert_sync_record(const LogEntry& entry) {
  SyncRecord r;
  r.hash = entry.hash;
  r.data = entry.cbor;
  r.time = entry.time;
  r.received_at = entry.received_at;
  r.signatures = entry.signatures;
  return r;
}

}  // namespace ds
