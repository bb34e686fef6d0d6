// Render items: what one accepted write changes in the rendered tables, and
// the functions that derive them from document states.
//
// The write roads build an ordered item list and hand it to the store's
// Renderer. A document's hash here is its root, the key the store keeps it by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document-store/errors.h"
#include "document-store/type_def.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

struct RenderItem {
  enum class Kind : uint8_t { Upsert, Delete, TemporalInsert, TemporalArchive };
  Kind kind = Kind::Upsert;
  Document row;           // Upsert: the flat row; TemporalInsert: the element with its added entries
  Hash32 hash{};          // Upsert, Delete: the document; TemporalArchive: the owning document
  std::string type;       // Upsert, Delete: the document type name
  std::string table;      // TemporalInsert, TemporalArchive: the temporal table name
  Value key;              // TemporalArchive: the element's key value
  int64_t time = 0;       // TemporalArchive: removal time
  std::optional<Bytes> by;  // TemporalArchive: the remover
  std::string key_field;  // TemporalArchive: the name of the element's key entry

  static RenderItem upsert(Document row, const Hash32& hash, std::string type);
  static RenderItem remove(std::string type, const Hash32& hash);
  static RenderItem temporal_insert(Document row, std::string table);
  static RenderItem temporal_archive(const Hash32& doc_hash, Value key, int64_t time,
                                     std::optional<Bytes> by, std::string table, std::string key_field);
};

// Receives the item list of each accepted write. Called from any thread; blocks
// until the batch is written or has failed with a text.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual platform::Result<void, std::string> render(const std::vector<RenderItem>& items) = 0;
  // The item lists of several writes (the geneses of one received reply), one
  // result per list in order; a failing list does not stop the others. Here
  // each goes through render on its own.
  virtual std::vector<platform::Result<void, std::string>> render_each(
      const std::vector<std::vector<RenderItem>>& lists);
};

// The flat row: the document's text-keyed entries except _id, _type, root,
// prev, time, luid, signed, update, createdAt and updatedAt, in document order,
// then the created time (the document's `time`, or 0), the updated time and
// `luid` as a byte string.
Document render_flat(const Document& doc, const TimeFieldName& created_at, const TimeFieldName& updated_at,
                     uint64_t updated_time, const Bytes& luid);

// Appends `name`-or-default -> time (unless Omit), even when the row holds it.
void push_time_field(Document& row, const TimeFieldName& setting, const char* default_name, uint64_t time);

// Archives and inserts for the temporal fields of a type (`fields` is the
// type's temporal list, empty for an unregistered type), field by field.
platform::Result<std::vector<RenderItem>, StoreError> temporal_changes(
    const std::vector<TemporalField>& fields, const Hash32& doc_hash, const Document* old_state,
    const Document* new_state, int64_t time, const std::optional<Bytes>& by);

// temporal_changes with no new state: one archive per keyed element.
platform::Result<std::vector<RenderItem>, StoreError> temporal_removals(
    const std::vector<TemporalField>& fields, const Hash32& doc_hash, const Document* old_state, int64_t time,
    const std::optional<Bytes>& by);

// The items of one field: archives of old elements that are gone or changed,
// then inserts of new or changed elements, each in array order.
platform::Result<std::vector<RenderItem>, PersistenceError> temporal_rows(
    const TemporalField& field, const Hash32& doc_hash, const Value* old_value, const Value* new_value,
    int64_t time, const std::optional<Bytes>& by);

// (key value, element) for each map element holding a text key `key_field`.
std::vector<std::pair<Value, Value>> keyed_elements(const Value* v, const std::string& key_field);

// A copy with every map ordered by the canonical encoding of its keys, so that
// entry order never makes two elements differ.
Value canonical_value(const Value& v);

}  // namespace ds
