/*
 * Drives the scheme handler against a real store in a temporary directory and compares status,
 * headers and body exactly. The route tests go through Scheme, which ingests bytes, sends a
 * request for their hash and keeps what the handler wrote to stderr. States that ingest would not
 * produce, such as a flipped byte, a missing record or a file of a gibibyte, are made by writing
 * to the store's own paths. The final test uses the asynchronous entry instead and gathers answers
 * from other threads under a mutex.
 */
#include "tessra/backend/files/app_scheme.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/test_support.h"
#include "tessra/backend/files/thumbnail.h"

namespace tessra::files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Each instance owns its own state directory, so a test or loop pass that makes a new one starts
// with an empty store. `log` holds the stderr of the latest get() only.
struct Scheme {
  TempDir dir;
  std::string log;

  // With `type` left empty ingest_bytes records application/octet-stream, which is why the video
  // test expects that type for its small file.
  std::string store(const std::string& bytes, const std::string& type = "") {
    return ingest_bytes(dir.path(), bytes, "f", type).value().hash;
  }
  // Runs the handler on the test's own thread. The capture has to be ended before the next one
  // begins, since gtest allows one stderr capture at a time.
  Response get(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    testing::internal::CaptureStderr();
    Response r = handle_app_scheme(dir.path(), SchemeRequest{uri, "GET", headers});
    log = testing::internal::GetCapturedStderr();
    return r;
  }
};

std::string hdr(const Response& r, const char* name) {
  const std::string* v = r.header(name);
  return v ? *v : "<none>";
}

// With size 1000, `900-5000` keeps its start and has its end lowered to 999, while `2000-` begins
// past the end and gives nothing. 18446744073709551615 is the largest uint64_t and fails as a
// start beyond the size; the row after it no longer fits the type. A plus sign is accepted before
// a number, a blank is not, and lists and suffix ranges give nothing. Size 0 with `0-` answers 0-0
// although no such byte exists.
TEST(AppScheme, ParseRangeHeader) {
  struct Case {
    const char* value;
    uint64_t size;
    std::optional<ByteRange> want;
  } cases[] = {
      {"bytes=0-99", 1000, ByteRange{0, 99}},
      {"bytes=500-", 1000, ByteRange{500, 999}},
      {"bytes=900-5000", 1000, ByteRange{900, 999}},
      {"bytes=+5-+6", 1000, ByteRange{5, 6}},
      {"bytes=0-", 0, ByteRange{0, 0}},
      {"bytes=7-7", 1000, ByteRange{7, 7}},
      {"bytes=18446744073709551615-", 1000, std::nullopt},
      {"bytes=18446744073709551616-", 1000, std::nullopt},
      {"bytes=-100", 1000, std::nullopt},
      {"bytes=2000-", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"bytes=5-4", 1000, std::nullopt},
      {"bytes=a-4", 1000, std::nullopt},
      {"bytes= 1-4", 1000, std::nullopt},
      {"items=0-5", 1000, std::nullopt},
      {"Bytes=0-9", 1000, std::nullopt},
      {"bytes=", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range_header(c.value, c.size), c.want) << c.value;
}

// User information, port, query and doubled or trailing slashes must not change the route, while
// one segment too many does. Percent escapes stay as they are: decoded, `%61` would be `a`, which
// has the form of a hash and would answer 404 instead of 400.
TEST(AppScheme, Routing) {
  Scheme s;
  std::string h = s.store("content");
  struct Case {
    std::string uri;
    uint16_t status;
    std::string body;
  } cases[] = {
      {"tessra://file/" + h, 200, "content"},
      {"tessra://localhost/file/" + h, 200, "content"},
      {"tessra://user@localhost:99/file/" + h, 200, "content"},
      {"tessra://file//" + h + "/", 200, "content"},
      {"tessra://video/" + h + "?t=30", 200, "content"},
      {"tessra://video//" + h + "/", 200, "content"},
      {"tessra://file/" + h + "/extra", 400,
       "unknown tessra:// route: host=file path=/" + h + "/extra"},
      {"tessra://image/" + h, 400, "unknown tessra:// route: host=image path=/" + h},
      {"tessra://image/" + h + "/huge", 400, "unknown size"},
      {"tessra://file/%61", 400, "invalid hash"},
      {"tessra://video/..", 400, "invalid hash"},
      {"tessra://localhost/", 400, "unknown tessra:// route: host=localhost path=/"},
      {"tessra://localhost", 400, "unknown tessra:// route: host=localhost path=/"},
      {"tessra://localhost/other/" + h, 400, "unknown tessra:// route: host=localhost path=/other/" + h},
      {"not a uri", 400, "unknown tessra:// route: host= path=/"},
      {"tessra://file/" + std::string(64, '0'), 404, "file not found"},
  };
  for (const auto& c : cases) {
    Response r = s.get(c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
  }
  // The log shows the path as it came, with its doubled slash, next to the segments with empty
  // pieces dropped; the query is in neither.
  s.get("tessra://image//" + h + "/small/?q=1");
  // Compares the first log line alone. Were there no newline, npos + 1 would wrap to 0 and the
  // empty string would fail the comparison.
  EXPECT_EQ(s.log.substr(0, s.log.find('\n') + 1),
            "[tessra://] host=\"image\" path=\"//" + h + "/small/\" segs=[\"" + h + "\", \"small\"]\n");
}

// The record says text/html and the answer must not. Comparing the full header list also shows
// that nothing else is sent; 8 is the length of `<b>x</b>`.
TEST(AppScheme, FileRouteAlwaysAnswersOctetStream) {
  Scheme s;
  std::string h = s.store("<b>x</b>", "text/html");
  Response r = s.get("tessra://file/" + h);
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"content-type", "application/octet-stream"}, {"content-length", "8"}}));
  // An empty file is still a found file: 200 with length 0, not 404.
  std::string e = s.store("");
  Response empty = s.get("tessra://file/" + e);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(hdr(empty, "content-length"), "0");
}

// A stored file with one byte flipped is never served whole: the window's
// request finds it missing (it is set aside), and a new ingest of the original
// bytes, from memory or from a file, stores it again.
TEST(AppScheme, ADamagedFileIsNotServedWholeAndANewIngestRepairsIt) {
  const std::string original = test::pattern_bytes(300000);
  struct Case {
    const char* what;
    std::function<std::string(Scheme&)> ingest_again;  // the hash it answers
  } cases[] = {
      {"bytes", [&](Scheme& s) { return ingest_bytes(s.dir.path(), original, "f", "").value().hash; }},
      {"a file",
       [&](Scheme& s) {
         // The source lies beside files/ and not in it, so it is never taken for stored content.
         const fs::path source = s.dir.path() / "source.bin";
         test::write_file(source, original);
         return ingest_file(s.dir.path(), source.string()).value().hash;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scheme s;
    const std::string h = s.store(original);
    ASSERT_EQ(s.get("tessra://file/" + h).body, original);  // found whole once
    std::string damaged = original;
    // Flipping one bit leaves the length at 300000, so comparing sizes could not reveal the
    // damage; only the hash can.
    damaged[123456] = char(damaged[123456] ^ 0x01);
    test::write_file(content_path(s.dir.path(), h), damaged);

    Response r = s.get("tessra://file/" + h);
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body, damaged);
    EXPECT_FALSE(fs::exists(content_path(s.dir.path(), h)));
    // The damaged bytes are moved, not deleted, so the copy must still hold the flipped bit.
    EXPECT_EQ(test::read_file(s.dir.path() / "files" / ".damaged" / h), damaged);
    // This request finds no file at all where the one before found a damaged one; the window sees
    // 404 both times.
    EXPECT_EQ(s.get("tessra://file/" + h).status, 404);

    // The same bytes give the same hash, so the repaired file comes back under the URI that just
    // failed.
    EXPECT_EQ(c.ingest_again(s), h);
    Response repaired = s.get("tessra://file/" + h);
    EXPECT_EQ(repaired.status, 200);
    EXPECT_TRUE(repaired.body == original);
    // Damaged again in place while the store holds it: the next ingest
    // checks the file it finds rather than keeping it.
    test::write_file(content_path(s.dir.path(), h), damaged);
    EXPECT_EQ(c.ingest_again(s), h);
    EXPECT_EQ(test::read_file(content_path(s.dir.path(), h)), original);
  }
}

// The first window ends at 0 + 4194304 - 1 = 4194303, and from 9000000 only 1000000 of the
// 10000000 bytes are left. Without a range, a file above the limit still answers 206 with its
// first window, and one below it answers 200 whole. A range that does not parse counts as absent,
// so `2000-` on 1000 bytes gives the whole file and no error.
TEST(AppScheme, VideoRangesAreCappedAtFourMebibytes) {
  Scheme s;
  const std::string big = test::pattern_bytes(10000000);
  const std::string small = test::pattern_bytes(1000);
  std::string hb = s.store(big, "video/webm");
  std::string hs = s.store(small);
  struct Case {
    std::string hash;
    std::string range;  // empty: no header
    uint16_t status;
    uint64_t start, length;
    std::string content_range;
  } cases[] = {
      {hb, "bytes=0-", 206, 0, 4194304, "bytes 0-4194303/10000000"},
      {hb, "bytes=9000000-", 206, 9000000, 1000000, "bytes 9000000-9999999/10000000"},
      {hb, "", 206, 0, 4194304, "bytes 0-4194303/10000000"},
      {hs, "", 200, 0, 1000, "<none>"},
      {hs, "bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
      {hs, "bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {hs, "bytes=2000-", 200, 0, 1000, "<none>"},
      {hs, "bytes=10-\x01", 200, 0, 1000, "<none>"},  // not printable: ignored
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Spelled `Range` here and `range` in the tests below, so the handler has to find the header
    // in either case.
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    Response r = s.get("tessra://video/" + c.hash, headers);
    const std::string& whole = c.hash == hb ? big : small;
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"accept-ranges", "bytes"}));
    EXPECT_EQ(hdr(r, "content-type"), c.hash == hb ? "video/webm" : "application/octet-stream");
    EXPECT_EQ(hdr(r, "content-length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(hdr(r, "content-range"), c.content_range) << c.range;
    // A plain truth check prints just the range on failure, where EXPECT_EQ would print up to 4
    // MiB of bytes.
    EXPECT_TRUE(r.body == whole.substr(c.start, c.length)) << c.range;
  }
}

// With no bytes there is no last index for content-range to name, so these requests must all
// answer 200 without it. parse_range_header gives 0-0 for `bytes=0-` at size 0, so a parsed range
// alone cannot decide on 206.
TEST(AppScheme, EmptyVideoIsAnEmptyWholeResponse) {
  Scheme s;
  std::string h = s.store("");
  for (const char* range : {"", "bytes=0-", "bytes=0-0", "bytes=5-9"}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (*range) headers.emplace_back("range", range);
    Response r = s.get("tessra://video/" + h, headers);
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.body, "") << range;
    EXPECT_EQ(hdr(r, "content-length"), "0") << range;
    EXPECT_EQ(hdr(r, "content-range"), "<none>") << range;
  }
}

// No record or an empty type falls back to video/mp4, a printable type passes through, and the
// rest become application/octet-stream. The line break matters because it would begin a new
// header; 0x7f is the first value above the printable range.
TEST(AppScheme, VideoTypeFromTheRecordOnlyWhenPrintable) {
  Scheme s;
  std::string h = s.store("vid");
  struct Case {
    std::optional<std::string> type;  // nullopt: no record
    std::string want;
  } cases[] = {
      {std::nullopt, "video/mp4"},
      {"", "video/mp4"},
      {"video/webm", "video/webm"},
      {"video/mp4\r\nset-cookie: a=b", "application/octet-stream"},
      {"vid\xc3\xa9o/mp4", "application/octet-stream"},
      {"video/\x7f", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // Removes the record left by store() or the previous row, so the nullopt row really runs
    // without one.
    fs::remove(meta_path(s.dir.path(), h));
    // Written directly because ingest_bytes replaces an empty type with application/octet-stream,
    // and the empty row would never reach the record.
    if (c.type) write_file_meta(s.dir.path(), {h, "f", *c.type, 3});
    Response r = s.get("tessra://video/" + h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(hdr(r, "content-type"), c.want);
  }
}

// The window from 1000000000 ends at 1000000000 + 4194304 - 1 = 1004194303. A handler that read
// the file whole would need a gibibyte of memory for this request.
TEST(AppScheme, VideoOfASparseGibibyteFileReadsOneWindow) {
  Scheme s;
  // Has the form of a hash but is not the digest of the content, so the test relies on a window
  // being served without hashing the file.
  std::string h(64, 'a');
  // Ingest normally creates this directory, and this test goes round it; open() would fail without
  // it.
  fs::create_directories(s.dir.path() / "files");
  int fd = ::open(content_path(s.dir.path(), h).c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
  ::close(fd);
  Response r = s.get("tessra://video/" + h, {{"range", "bytes=1000000000-"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), kVideoChunkLimit);
  EXPECT_EQ(hdr(r, "content-range"), "bytes 1000000000-1004194303/1073741824");
}

// Without a runner each request runs on a detached thread. The second URI has no route, so a
// failed request must reach the callback just as a good one does.
TEST(AppScheme, ProtocolAnswersOnceFromAnotherThread) {
  Scheme s;
  std::string h = s.store("payload");
  std::mutex lock;
  std::condition_variable done;
  std::vector<std::pair<std::thread::id, Response>> answers;
  testing::internal::CaptureStderr();
  for (const std::string& uri : {"tessra://file/" + h, std::string("tessra://bogus")}) {
    app_scheme_protocol(s.dir.path(), SchemeRequest{uri, "GET", {}}, [&](Response r) {
      // Both threads may answer at once, so the vector is changed only under the lock.
      std::lock_guard<std::mutex> hold(lock);
      answers.emplace_back(std::this_thread::get_id(), std::move(r));
      done.notify_all();
    });
  }
  std::unique_lock<std::mutex> hold(lock);
  // The wait releases the lock while it sleeps, which lets the callbacks in, and tests the count
  // first, so answers that came earlier are not missed. Ten seconds is a limit, not a delay.
  ASSERT_TRUE(done.wait_for(hold, std::chrono::seconds(10), [&] { return answers.size() == 2; }));
  testing::internal::GetCapturedStderr();
  std::vector<uint16_t> statuses;
  for (const auto& [thread, r] : answers) {
    EXPECT_NE(thread, std::this_thread::get_id());
    statuses.push_back(r.status);
  }
  // Either thread may finish first, so the statuses are put in order before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<uint16_t>{200, 400}));
}

}  // namespace
}  // namespace tessra::files
