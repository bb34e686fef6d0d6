// Appends and document writes per second through SqlitePersistence, against a
// plain sqlite3 loop that runs the same statements (each prepared once and
// reset after every row, as the store keeps them) on a file in the same
// directory, in the same run. The two are interleaved in rounds so that drift
// in the disk's speed hits both alike.
//
//   bench_persistence [operations-per-round] [rounds] [directory]
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "document-store/json_form.h"
#include "document-store/sqlite.h"

using namespace ds;
using Clock = std::chrono::steady_clock;

namespace {

// OR IGNORE drops a row whose hash is already present and still reports success, so a repeated key
// would count as an append that wrote nothing. The keys handed in must therefore be new each time.
const char* kAppend =
    "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
const char* kPut =
    "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, prev_edit = excluded.prev_edit";

// n fills the first four bytes in the machine's byte order and the tag the last one, so keys
// differ whenever n or the tag does. Log entries use tag 1, documents tag 2.
Hash32 key(uint32_t n, uint8_t tag) {
  Hash32 h{};
  std::memcpy(h.data(), &n, sizeof n);
  h[31] = tag;
  return h;
}

Document sample_doc(uint32_t n) {
  Map m;
  m.push_back({text_value("_type"), text_value("post")});
  m.push_back({text_value("title"), text_value("benchmark document " + std::to_string(n))});
  m.push_back({text_value("time"), int_value(1700000000000 + n)});
  m.push_back({text_value("uid"), bytes_value(Bytes(32, 7))});
  return *Document::from_value(map_value(std::move(m)));
}

void die(const char* what, sqlite3* db) {
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

// One prepared statement per text for the whole run, as a plain loop keeps
// it; the connection finalizes them when it closes.
void run_plain(SqliteConnection& c, const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3* db = c.db;
  // `st` refers to the slot in c.statements, so the first call for a text stores its prepared
  // statement there and later calls reuse it. No transaction is opened here, so SQLite commits at
  // each step and every operation pays for its own commit.
  sqlite3_stmt*& st = c.statements[sql];
  if (!st && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die("prepare", db);
  bind(st);
  if (sqlite3_step(st) != SQLITE_DONE) die("step", db);
  // The statement is kept for the next call: it must be reset before it can be bound again, and
  // clearing the bindings lets go of the copies made for SQLITE_TRANSIENT.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

// Time and operations of one side, summed over the rounds. rate() gives 0 when no time was
// recorded instead of dividing by zero.
struct Totals {
  double seconds = 0;
  long ops = 0;
  double rate() const { return seconds > 0 ? ops / seconds : 0; }
};

}  // namespace

int main(int argc, char** argv) {
  int per_round = argc > 1 ? atoi(argv[1]) : 200;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  std::string base = argc > 3 ? argv[3] : std::filesystem::temp_directory_path().string();
  std::string dir = base + "/bench-persistence-XXXXXX";
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }

  auto opened = open_sqlite_persistence(dir + "/store.db");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  // Only a reference: `opened` owns the store, so `store` is invalid once `opened` is reset at the
  // end.
  SqlitePersistence& store = **opened;
  auto plain_conn = create_ds_schema(dir + "/plain.db");
  if (!plain_conn) {
    std::fprintf(stderr, "plain open: %s\n", plain_conn.error().c_str());
    return 1;
  }
  sqlite3* plain = plain_conn->db;

  const Bytes cbor(300, 0x5a);
  // Shared by both calls of measure and not set back between them, so keys stay new: with 5 rounds
  // of 200, the first call uses 0 to 999 and the second 1000 to 1999.
  uint32_t next = 0;
  auto measure = [&](const char* label) {
  Totals store_append, plain_append, store_put, plain_put;
  auto timed = [](Totals& t, int ops, const std::function<void()>& body) {
    auto t0 = Clock::now();
    body();
    t.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    t.ops += ops;
  };
  for (int r = 0; r < rounds; r++) {
    // Reads `next` without changing it, as the other three bodies do, so within a round both sides
    // write the same keys and contents, each to its own file.
    auto plain_appends = [&] {
      for (int i = 0; i < per_round; i++) {
        uint32_t n = next + i;
        Hash32 h = key(n, 1);
        run_plain(*plain_conn, kAppend, [&](sqlite3_stmt* st) {
          sqlite3_bind_blob(st, 1, h.data(), 32, SQLITE_TRANSIENT);
          sqlite3_bind_null(st, 2);
          sqlite3_bind_blob(st, 3, h.data(), 32, SQLITE_TRANSIENT);
          sqlite3_bind_text(st, 4, "post", -1, SQLITE_TRANSIENT);
          sqlite3_bind_int64(st, 5, n);
          sqlite3_bind_int64(st, 6, n);
          sqlite3_bind_blob(st, 7, cbor.data(), int(cbor.size()), SQLITE_TRANSIENT);
          sqlite3_bind_null(st, 8);
        });
      }
    };
    auto store_appends = [&] {
      for (int i = 0; i < per_round; i++) {
        uint32_t n = next + i;
        LogEntry e;
        // Mirrors the values bound on the plain side: the root is the entry's own hash, and prev
        // and signed are left unset where the plain loop binds NULL.
        e.hash = key(n, 1);
        e.root = e.hash;
        e.doc_type = "post";
        e.time = n;
        e.received_at = n;
        e.cbor = cbor;
        if (auto res = store.append_log(std::move(e)); !res) {
          std::fprintf(stderr, "%s\n", res.error().display().c_str());
          std::exit(1);
        }
      }
    };
    // Document writes: both sides pay for turning the document into JSON.
    auto plain_puts = [&] {
      for (int i = 0; i < per_round; i++) {
        uint32_t n = next + i;
        Hash32 h = key(n, 2);
        std::string json = *value_to_json_text(sample_doc(n).value());
        run_plain(*plain_conn, kPut, [&](sqlite3_stmt* st) {
          sqlite3_bind_blob(st, 1, h.data(), 32, SQLITE_TRANSIENT);
          sqlite3_bind_text(st, 2, json.data(), int(json.size()), SQLITE_TRANSIENT);
          // The luid is the first four bytes of the key, the same slice that store_puts passes.
          sqlite3_bind_blob(st, 3, h.data(), 4, SQLITE_TRANSIENT);
          sqlite3_bind_null(st, 4);
        });
      }
    };
    auto store_puts = [&] {
      for (int i = 0; i < per_round; i++) {
        uint32_t n = next + i;
        Hash32 h = key(n, 2);
        DocumentRow row{sample_doc(n), Bytes(h.begin(), h.begin() + 4), std::nullopt};
        if (auto res = store.put_document(h, std::move(row)); !res) {
          std::fprintf(stderr, "%s\n", res.error().display().c_str());
          std::exit(1);
        }
      }
    };
    // Alternate which side goes first, so that neither always meets a disk
    // still busy with the other's writes.
    if (r % 2 == 0) {
      // With the default 5 rounds the plain side goes first in rounds 0, 2 and 4, the store in 1
      // and 3.
      timed(plain_append, per_round, plain_appends);
      timed(store_append, per_round, store_appends);
      timed(plain_put, per_round, plain_puts);
      timed(store_put, per_round, store_puts);
    } else {
      timed(store_append, per_round, store_appends);
      timed(plain_append, per_round, plain_appends);
      timed(store_put, per_round, store_puts);
      timed(plain_put, per_round, plain_puts);
    }
    // Must wait until all four bodies have run; moving on earlier would give the two sides
    // different keys.
    next += per_round;
  }

  std::printf("\n%s\n", label);
  std::printf("%-16s %14s %14s %8s\n", "", "store ops/s", "plain ops/s", "ratio");
  // A ratio below 1 means the store is slower: 900 against 1,000 operations per second prints
  // 0.90.
  std::printf("%-16s %14.0f %14.0f %8.2f\n", "appends", store_append.rate(), plain_append.rate(),
              store_append.rate() / plain_append.rate());
  std::printf("%-16s %14.0f %14.0f %8.2f\n", "document writes", store_put.rate(), plain_put.rate(),
              store_put.rate() / plain_put.rate());
  };


  std::printf("directory: %s (%d rounds of %d operations)\n", dir.c_str(), rounds, per_round);
  measure("as configured (default journal, every commit synced):");
  // The same again without syncing on either side: what remains is the cost
  // of the store's own work (conversions, the lock).
  auto no_sync = run_on_connection(store.connection(), [](sqlite3* db) -> platform::Result<void, std::string> {
    if (sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) != SQLITE_OK)
      return platform::fail(std::string(sqlite3_errmsg(db)));
    return {};
  });
  if (!no_sync) die(no_sync.error().display().c_str(), nullptr);
  if (sqlite3_exec(plain, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) != SQLITE_OK) die("pragma", plain);
  measure("without syncing (store overhead only):");
  std::printf("\ngoal: ratio >= 0.90 without syncing (the store's own cost)\n");

  // Destroys the store before its files are deleted.
  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
