// bench_lists [count ...]: the Browse timeline's page ("discussion.list",
// 50 rows) in a rendered.db holding `count` discussions of which the viewer
// is a member (by default 1,000, 10,000 and 100,000). Prints the median
// time of the first page and of a page deep in the list (by `skip`, and by
// the keyset cursor `after` that starts at the row before it), beside the same
// page read the way the list read it before its member index and createdAt
// index (a JSON scan of every row and a sort on the JSON field), and the
// goal for the first page.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "document-store/render_sqlite.h"
#include "tessra/backend/data/methods.h"
#include "tessra/backend/data/rendered.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessra::data::SqlValue;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Times each call of f on its own and returns the middle time, so that one slow call doesn't shift
// the result. `runs` must be at least 1, because the last line indexes into the samples: 15 runs
// give t[7], 3 give t[1].
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    const auto start = Clock::now();
    f();
    t.push_back(ms_since(start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// A 32-byte id as 64 hex digits: two for the tag, then n padded with zeros to 62; the 65th char
// holds the terminator. Ids with different tags differ whatever n is.
std::string hex32(uint32_t n, uint8_t tag) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%02x%062x", tag, n);
  return buf;
}

// The index follows a fixed first byte in big-endian order, so hashes are unique and sort as the
// indexes do: row 258 has 0, 0, 1, 2 in bytes 1 to 4. main rebuilds a row's hash with this
// function for the keyset cursor.
ds::Bytes row_hash(int i) {
  ds::Bytes h(32, 0);
  h[0] = 0xd1, h[1] = uint8_t(i >> 24), h[2] = uint8_t(i >> 16), h[3] = uint8_t(i >> 8), h[4] = uint8_t(i);
  return h;
}

// Rows lie one second apart, so no two share a createdAt and a higher index is newer: row 5 gets
// 1700000005000. The cast comes before the multiplication, since an int product would overflow
// from row 2,147,484 on.
int64_t row_created(int i) { return 1700000000000 + int64_t(i) * 1000; }

// `count` discussions with the viewer and one other member, written as the
// renderer writes them, in one transaction.
bool fill(const ds::RenderedDbHandle& db, int count, const std::string& viewer) {
  auto conn = db->lock();
  if (!conn) return false;
  sqlite3* raw = conn.value()->get();
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT OR REPLACE INTO discussion (hash, uid, luid, parent, createdAt, updatedAt, content) "
                     "VALUES (?1, NULL, NULL, NULL, ?2, ?2, ?3)",
                     -1, &st, nullptr);
  const std::string filler(400, 'x');
  for (int i = 0; i < count; i++) {
    const int64_t created = row_created(i);
    // createdAt goes into this JSON as well as its column, because json_page sorts on the JSON
    // field. User ids are stored as hex under __buf, the form json_page compares with.
    const std::string content = R"({"_type":"discussion","name":"room )" + std::to_string(i) + R"(","about":")" + filler +
                                R"(","members":[{"userId":{"__buf":")" + viewer + R"("},"role":"admin"},{"userId":{"__buf":")" +
                                hex32(uint32_t(i), 0xee) + R"("},"role":"member"}],"createdAt":)" +
                                std::to_string(created) + "}";
    const ds::Bytes hash = row_hash(i);
    sqlite3_bind_blob(st, 1, hash.data(), int(hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, created);
    sqlite3_bind_text(st, 3, content.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(raw));
      sqlite3_finalize(st);
      return false;
    }
    // A stepped statement must be reset before the next row can be bound to it.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The page as the list read it before (the baseline).
size_t json_page(const ds::RenderedDbHandle& db, const std::string& viewer, int64_t skip) {
  auto conn = db->lock();
  // EXISTS yields a discussion once however many members match, and the hash breaks ties in
  // createdAt so that the order is fixed. A deep page saves no work here: rows passed over by
  // OFFSET still have to be matched and sorted.
  auto rows = tessra::data::run_query(conn.value()->get(),
                                      "SELECT hash, content FROM discussion\n"
                                      "WHERE EXISTS (SELECT 1 FROM json_each(content, '$.members') m\n"
                                      "  WHERE json_extract(m.value, '$.userId.__buf') = ?1)\n"
                                      "ORDER BY json_extract(content, '$.createdAt') DESC, hash DESC\n"
                                      "LIMIT 50 OFFSET ?2",
                                      {SqlValue(viewer), SqlValue(skip)});
  return rows ? rows->size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; i++) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 100000};
  // /dev/shm is held in memory on Linux, so by default the times leave out disk speed; BENCH_DIR
  // can point to a real disk.
  const std::string base = std::getenv("BENCH_DIR") ? std::getenv("BENCH_DIR") : "/dev/shm";
  const std::string viewer = hex32(1, 0xaa);
  // The same id as `viewer`, in binary: discussion_list is given bytes, while the JSON holds hex.
  // The two must stay equal, or the two ways of reading would ask for different viewers.
  ds::Bytes viewer_bytes(32, 0);
  viewer_bytes[0] = 0xaa;
  viewer_bytes[31] = 1;
  std::printf("discussion.list, 50 rows a page, median of 15; files under %s\n", base.c_str());
  std::printf("%-8s %12s %12s %12s %14s %14s %8s\n", "rows", "first ms", "deep ms", "keyset ms", "json first ms",
              "json deep ms", "goal");
  for (int count : counts) {
    std::string tmpl = base + "/bench_lists_XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    {
      // The enclosing block ends the life of `rendered` before its directory is removed below.
      auto rendered = ds::open_rendered_db(tmpl + "/rendered.db");
      if (!rendered) return 1;
      tessra::data::ensure_rendered_tables(rendered->handle);
      if (!fill(rendered->handle, count, viewer)) return 1;
      const ds::Value first = ds::array_value(
          {ds::bytes_value(viewer_bytes), ds::map_value({{ds::text_value("limit"), ds::int_value(50)}})});
      const ds::Value deep = ds::array_value(
          {ds::bytes_value(viewer_bytes), ds::map_value({{ds::text_value("limit"), ds::int_value(50)},
                                                         {ds::text_value("skip"), ds::int_value(count / 2)}})});
      // The page that `deep` reads, asked after the row just above it.
      const int above = count - count / 2;
      const ds::Value keyset = ds::array_value(
          {ds::bytes_value(viewer_bytes),
           ds::map_value({{ds::text_value("limit"), ds::int_value(50)},
                          {ds::text_value("after"),
                           ds::map_value({{ds::text_value("createdAt"), ds::int_value(row_created(above))},
                                          {ds::text_value("hash"), ds::bytes_value(row_hash(above))}})}})});
      size_t got = 0;
      const double first_ms = median_ms(15, [&] {
        auto r = tessra::data::discussion_list(rendered->handle, first);
        got = r.ok && r.data.is_array() ? r.data.array.size() : 0;
      });
      // A short or failed page is reported but doesn't stop the run; a table of 20 rows should
      // give 20, not 50.
      if (got != size_t(std::min(count, 50))) std::fprintf(stderr, "first page held %zu rows\n", got);
      const double deep_ms = median_ms(15, [&] { (void)tessra::data::discussion_list(rendered->handle, deep); });
      ds::Value deep_first, keyset_first;
      const double keyset_ms = median_ms(15, [&] {
        auto r = tessra::data::discussion_list(rendered->handle, keyset);
        if (r.ok && r.data.is_array() && !r.data.array.empty()) keyset_first = r.data.array.front();
      });
      // One more call, outside the timing, fetches the deep page. Only the first rows are
      // compared, which shows whether both pages start at the same place.
      if (auto r = tessra::data::discussion_list(rendered->handle, deep); r.ok && r.data.is_array() && !r.data.array.empty())
        deep_first = r.data.array.front();
      if (!(deep_first == keyset_first)) std::fprintf(stderr, "the keyset page is not the deep page\n");
      // The JSON scan reads the whole table, so its cost grows with the count; large tables get
      // three runs instead of fifteen.
      const int runs = count >= 100000 ? 3 : 15;
      const double json_first = median_ms(runs, [&] { (void)json_page(rendered->handle, viewer, 0); });
      const double json_deep = median_ms(runs, [&] { (void)json_page(rendered->handle, viewer, count / 2); });
      std::printf("%-8d %12.2f %12.2f %12.2f %14.2f %14.2f %8s\n", count, first_ms, deep_ms, keyset_ms, json_first,
                  json_deep, "< 50");
      std::fflush(stdout);
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  }
  return 0;
}
