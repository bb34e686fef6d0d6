/*
 * Turns documents and their changes into the items a renderer writes; nothing here touches storage
 * except through the virtual render call. Small factories fill a RenderItem for each kind, and
 * render_flat reduces a document to a row of its own fields plus times and luid. For fields that
 * hold keyed arrays, temporal_changes compares two states field by field through temporal_rows,
 * which archives elements that went and inserts those that came. A changed element gives both, and
 * its archive must run first: the archive matches by document and key, so it would otherwise close
 * the new row too.
 */
#include "document-store/render.h"

#include <map>

#include "document-store/cbor.h"
#include "document-store/hash.h"

namespace ds {

using platform::fail;

// Renders the lists one by one, so out[i] is the result of lists[i] and a failed list does not
// stop the later ones.
std::vector<platform::Result<void, std::string>> Renderer::render_each(
    const std::vector<std::vector<RenderItem>>& lists) {
  std::vector<platform::Result<void, std::string>> out;
  out.reserve(lists.size());
  for (const auto& items : lists) out.push_back(render(items));
  return out;
}

RenderItem RenderItem::upsert(Document row, const Hash32& hash, std::string type) {
  RenderItem i;
  i.kind = Kind::Upsert;
  i.row = std::move(row);
  i.hash = hash;
  i.type = std::move(type);
  return i;
}

RenderItem RenderItem::remove(std::string type, const Hash32& hash) {
  RenderItem i;
  i.kind = Kind::Delete;
  i.type = std::move(type);
  i.hash = hash;
  return i;
}

RenderItem RenderItem::temporal_insert(Document row, std::string table) {
  RenderItem i;
  i.kind = Kind::TemporalInsert;
  i.row = std::move(row);
  i.table = std::move(table);
  return i;
}

// Carries no row: the stored row is found again by document hash, key and key_field, and gets its
// end time and author from here.
RenderItem RenderItem::temporal_archive(const Hash32& doc_hash, Value key, int64_t time, std::optional<Bytes> by,
                                        std::string table, std::string key_field) {
  RenderItem i;
  i.kind = Kind::TemporalArchive;
  i.hash = doc_hash;
  i.key = std::move(key);
  i.time = time;
  i.by = std::move(by);
  i.table = std::move(table);
  i.key_field = std::move(key_field);
  return i;
}

namespace {

// Besides the document's bookkeeping, this holds the names render_flat appends itself, so the
// copied fields cannot bring in a second luid, createdAt or updatedAt.
const char* const kNotFlat[] = {"_id",    "_type",  "root",   "prev",      "time",
                                "luid",   "signed", "update", "createdAt", "updatedAt"};

bool flat_excluded(const std::string& key) {
  for (const char* k : kNotFlat) {
    if (key == k) return true;
  }
  return false;
}

Int time_int(uint64_t t) { return static_cast<Int>(t); }

}  // namespace

// Appends without looking for an entry of the same name. Omit adds no entry at all, rather than a
// zero.
void push_time_field(Document& row, const TimeFieldName& setting, const char* default_name, uint64_t time) {
  switch (setting.kind) {
    case TimeFieldName::Kind::Default:
      row.entries().push_back({text_value(default_name), int_value(time_int(time))});
      break;
    case TimeFieldName::Kind::Custom:
      row.entries().push_back({text_value(setting.name), int_value(time_int(time))});
      break;
    case TimeFieldName::Kind::Omit:
      break;
  }
}

// The creation time is the document's own "time", or 0 when that is missing, negative or too large
// for 64 bits. With default names, {_id, time: 5, title: "a"} and updated_time 9 give {title: "a",
// createdAt: 5, updatedAt: 9, luid}.
Document render_flat(const Document& doc, const TimeFieldName& created_at, const TimeFieldName& updated_at,
                     uint64_t updated_time, const Bytes& luid) {
  uint64_t created = 0;
  if (const Value* t = doc.get("time"); t && t->is_integer() && t->integer >= 0 &&
                                        t->integer <= static_cast<Int>(UINT64_MAX)) {
    created = static_cast<uint64_t>(t->integer);
  }
  Document row;
  row.entries().reserve(doc.entries().size() + 3);
  for (const MapEntry& e : doc.entries()) {
    // Entries with a key that is not text are dropped along with the excluded names.
    if (e.key.is_text() && !flat_excluded(e.key.text)) row.entries().push_back(e);
  }
  push_time_field(row, created_at, "createdAt", created);
  push_time_field(row, updated_at, "updatedAt", updated_time);
  row.entries().push_back({text_value("luid"), bytes_value(luid)});
  return row;
}

// Null or a value that is no array counts as an empty list. Elements that are not maps, or lack
// the key field, are skipped and so never get a temporal row.
std::vector<std::pair<Value, Value>> keyed_elements(const Value* v, const std::string& key_field) {
  std::vector<std::pair<Value, Value>> out;
  if (!v || !v->is_array()) return out;
  for (const Value& el : v->array) {
    if (!el.is_map()) continue;
    if (const Value* k = map_get(el.map, key_field)) out.emplace_back(*k, el);
  }
  return out;
}

// Sorts map entries by their encoded key at each depth, so {a: 1, b: 2} and {b: 2, a: 1} compare
// equal. Arrays keep their order, which counts as content.
Value canonical_value(const Value& v) {
  if (v.is_array()) {
    Value out = array_value();
    for (const Value& el : v.array) out.array.push_back(canonical_value(el));
    return out;
  }
  if (v.is_map()) {
    std::map<Bytes, MapEntry> ordered;  // a later key with the same encoding replaces an earlier one
    for (const MapEntry& e : v.map) {
      auto enc = canonical_cbor_bytes(e.key);
      if (!enc) continue;
      ordered[std::move(enc.value())] = MapEntry{e.key, canonical_value(e.value)};
    }
    Value out = map_value();
    for (auto& [_, e] : ordered) out.map.push_back(std::move(e));
    return out;
  }
  return v;
}

// From [{k: 1, v: "a"}, {k: 2, v: "b"}] to [{k: 1, v: "c"}, {k: 2, v: "b"}], keyed by k, this
// gives an archive of key 1, then an insert of {k: 1, v: "c"}, and nothing for key 2.
platform::Result<std::vector<RenderItem>, PersistenceError> temporal_rows(
    const TemporalField& field, const Hash32& doc_hash, const Value* old_value, const Value* new_value,
    int64_t time, const std::optional<Bytes>& by) {
  auto olds = keyed_elements(old_value, field.key);
  auto news = keyed_elements(new_value, field.key);
  std::vector<RenderItem> out;

  // Same key and same content (entry order aside) means nothing changed.
  auto unchanged_in = [](const std::pair<Value, Value>& pair, const std::vector<std::pair<Value, Value>>& other) {
    for (const auto& o : other) {
      // The first element with the same key decides the comparison.
      if (o.first == pair.first) return canonical_value(o.second) == canonical_value(pair.second);
    }
    return false;
  };

  for (const auto& old : olds) {
    if (unchanged_in(old, news)) continue;
    out.push_back(RenderItem::temporal_archive(doc_hash, old.first, time, by, field.table, field.key));
  }
  for (const auto& added : news) {
    if (unchanged_in(added, olds)) continue;
    auto key_enc = canonical_cbor_bytes(added.first);
    if (!key_enc) return fail(PersistenceError::backend("temporal key encode: " + key_enc.error().display()));
    auto item_enc = canonical_cbor_bytes(added.second);
    if (!item_enc) return fail(PersistenceError::backend("temporal item encode: " + item_enc.error().display()));
    auto time_enc = canonical_cbor_bytes(int_value(time));
    if (!time_enc) return fail(PersistenceError::backend("temporal time encode: " + time_enc.error().display()));
    // The time is part of the hash, so an element added again later gets a hash of its own, while
    // the same change computed twice gives the same one.
    Bytes preimage(doc_hash.begin(), doc_hash.end());
    preimage.insert(preimage.end(), key_enc->begin(), key_enc->end());
    preimage.insert(preimage.end(), item_enc->begin(), item_enc->end());
    preimage.insert(preimage.end(), time_enc->begin(), time_enc->end());
    Hash32 row_hash = sha256_digest(preimage);

    auto row = Document::from_value(added.second);
    if (!row) return fail(PersistenceError::backend("temporal item must be an object"));
    row->set("hash", bytes_value(Bytes(row_hash.begin(), row_hash.end())));
    row->set("docHash", bytes_value(Bytes(doc_hash.begin(), doc_hash.end())));
    row->set("addedAt", int_value(time));
    if (by) row->set("addedBy", bytes_value(*by));
    out.push_back(RenderItem::temporal_insert(std::move(*row), field.table));
  }
  return out;
}

// A null state counts as having no elements: without an old state all keyed elements are inserted,
// without a new one all are archived. An error in one field discards the items gathered so far.
platform::Result<std::vector<RenderItem>, StoreError> temporal_changes(
    const std::vector<TemporalField>& fields, const Hash32& doc_hash, const Document* old_state,
    const Document* new_state, int64_t time, const std::optional<Bytes>& by) {
  std::vector<RenderItem> out;
  for (const TemporalField& f : fields) {
    const Value* old_value = old_state ? old_state->get(f.field) : nullptr;
    const Value* new_value = new_state ? new_state->get(f.field) : nullptr;
    auto rows = temporal_rows(f, doc_hash, old_value, new_value, time, by);
    if (!rows) return fail(StoreError(rows.error()));
    for (auto& r : rows.value()) out.push_back(std::move(r));
  }
  return out;
}

platform::Result<std::vector<RenderItem>, StoreError> temporal_removals(
    const std::vector<TemporalField>& fields, const Hash32& doc_hash, const Document* old_state, int64_t time,
    const std::optional<Bytes>& by) {
  return temporal_changes(fields, doc_hash, old_state, nullptr, time, by);
}

}  // namespace ds
