// SqliteRenderer: writes render items into rendered.db, the read side that the
// application queries with SQL.
//
// One table per document type (named by the sanitized type name) with columns
// hash, uid, luid, parent, createdAt, updatedAt, content and an index on
// (createdAt, hash) (doc_table_sql); one table per temporal
// field (named by the sanitized table name) with doc_hash, key, added_at,
// added_by, removed_at, removed_by, row and the index idx_<table>_active.
// Tables are created on first use and remembered per renderer.
//
// render writes items strictly in order in one transaction; the first failure
// ends the batch and keeps none of it.
// render_each writes its lists a few hundred to a transaction, each under its
// own savepoint: a list that fails leaves none of its items, the others stay;
// a transaction that fails keeps none of its lists.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/render.h"
#include "platform/guarded.h"
#include "platform/result.h"

struct sqlite3;

namespace ds {

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

// The one rendered.db connection, shared by the renderer and the application's
// read methods; whoever runs a statement holds the lock.
using RenderedDbHandle = std::shared_ptr<platform::Guarded<SqliteDb>>;

// Every character that is not an ASCII letter or digit becomes one "_" (a
// character of several bytes too). Nothing else changes.
std::string sanitize_sql_ident(std::string_view name);

// The statements that create a document type's table when missing (`name`
// already sanitized): the columns above and idx_<name>_created (createdAt,
// hash), the order the lists page in. The one definition of a type table:
// the renderer runs it on first use, and an application that creates its
// tables ahead runs the same.
std::string doc_table_sql(const std::string& name);

class SqliteRenderer : public Renderer {
 public:
  // Opens nothing and runs nothing; the set of created tables starts empty.
  explicit SqliteRenderer(RenderedDbHandle connection);

  platform::Result<void, std::string> render(const std::vector<RenderItem>& items) override;
  std::vector<platform::Result<void, std::string>> render_each(
      const std::vector<std::vector<RenderItem>>& lists) override;

  // hash -> content of every row of the type's table (created when missing).
  platform::Result<std::map<Hash32, std::string>, std::string> rendered_contents(const std::string& type);
  // The content of one row of the type's table, if it has that row.
  platform::Result<std::optional<std::string>, std::string> rendered_content(const std::string& type,
                                                                              const Hash32& hash);

  // Creates the table (already sanitized name) unless this renderer has.
  platform::Result<void, std::string> ensure_doc_table(const std::string& name);
  platform::Result<void, std::string> ensure_temporal_table(const std::string& name);

 private:
  platform::Result<void, std::string> ensure_table(const std::string& name, std::string create_sql,
                                                   const char* failure_prefix);
  // The table an item writes to, created unless it was.
  platform::Result<void, std::string> ensure_item_table(const RenderItem& item);
  // hash -> content of the type's rows that `where` (a WHERE clause of this
  // file's own text, or empty for every row) picks, `hash` bound as ?1.
  platform::Result<std::map<Hash32, std::string>, std::string> read_contents(const std::string& type,
                                                                              const std::string& where,
                                                                              const Hash32* hash);

  RenderedDbHandle connection_;
  std::shared_ptr<platform::Guarded<std::set<std::string>>> created_;
};

struct RenderedDb {
  RenderedDbHandle handle;
  std::shared_ptr<SqliteRenderer> renderer;
};

// Opens (creating when missing) rendered.db in WAL mode with synchronous
// NORMAL, on the blocking pool. Fails with "open rendered db: {}" or
// "spawn_blocking: {}".
platform::Result<RenderedDb, std::string> open_rendered_db(const std::string& path);

}  // namespace ds
