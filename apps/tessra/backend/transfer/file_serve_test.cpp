/*
 * Checks what a peer receives when it asks for stored files, by dispatching requests straight into
 * an RpcServer and reading the frames that come back. A served file arrives as one metadata frame,
 * then its numbered chunks, then a fin; a refusal is a single err frame. Streams run beside the
 * test's own thread, so the tests poll with wait_for until the final reply is there and
 * streams_running() is back to zero. The later tests replace the plain log with sinks that block,
 * end the session or feed a bounded queue, which shows the limits on concurrency, on work after a
 * disconnect and on reading ahead.
 */
#include "tessra/backend/transfer/file_serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "quor-sdk/sync/sync_peer.h"
#include "tessra/backend/transfer/test_support.h"

namespace tessra::transfer {
namespace {

using namespace test;

// Dispatches one request into the node's server on a session of its own and
// waits for its final reply.
std::vector<ds::Value> request(Node& node, const std::string& op, ds::Value args) {
  ReplyLog log;
  // call() gives every request id 1 unless told otherwise; a fresh session keeps the requests of
  // one test apart, since openness is asked by session and id.
  uint64_t session = node.server->add_session();
  node.server->dispatch(call(op, std::move(args)), log.sink(), session);
  EXPECT_TRUE(wait_for([&] { return log.finished(); }));
  // The sink points into the local log, so the stream has to be over before this function returns,
  // not merely have sent its last frame.
  EXPECT_TRUE(wait_for([&] { return node.files->streams_running() == 0; }));
  return log.frames();
}

// Null when the frame has no "data" key, so a caller that dereferences the result must know that
// its frame carries one.
const ds::Value* data_of(const ds::Value& frame) { return ds::map_get(frame.map, "data"); }

// Renders the last frame's error as code and message, such as "404 file not found". No frames, or
// a last frame without "err", give an empty string, so a request that succeeded never matches an
// expected error.
std::string error_of(const std::vector<ds::Value>& frames) {
  if (frames.empty() || !ds::map_get(frames.back().map, "err")) return "";
  const ds::Value* d = data_of(frames.back());
  return ds::int_to_string(ds::map_get(d->map, "code")->integer) + " " + ds::map_get(d->map, "msg")->text;
}

TEST(DocumentFile, ContentTravelsInNumberedChunksOfAtMostHalfAMebibyte) {
  struct Case {
    size_t size;
    // Content bytes of each expected chunk, without the four bytes of numbering.
    std::vector<size_t> chunks;
  };
  // The sizes sit on the edges of chunking: an empty file sends no chunk at all, exactly 524288
  // bytes send one chunk and no empty one after it, and 1048577 = 2 * 524288 + 1 leaves a last
  // chunk of a single byte.
  for (const Case& c : std::vector<Case>{{0, {}}, {1, {1}}, {524288, {524288}}, {1048577, {524288, 524288, 1}}}) {
    SCOPED_TRACE(c.size);
    Node node;
    std::string content = files::test::pattern_bytes(c.size);
    auto meta = node.store(content, "clip.mp4", "video/mp4");
    auto frames = request(node, "document.file", ds::array_value({text(meta.hash)}));
    // Metadata and fin frame the chunks, so 1048577 bytes make 3 + 2 = 5 frames. The assertion
    // also keeps the indexing below within bounds.
    ASSERT_EQ(frames.size(), c.chunks.size() + 2);
    EXPECT_EQ(*data_of(frames[0]), ds::map_value({{text("hash"), text(meta.hash)},
                                                 {text("name"), text("clip.mp4")},
                                                 {text("type"), text("video/mp4")},
                                                 {text("size"), ds::int_value(ds::Int(c.size))}}));
    std::string joined;
    for (size_t i = 0; i < c.chunks.size(); i++) {
      const ds::Bytes& b = data_of(frames[i + 1])->bytes;
      ASSERT_EQ(b.size(), c.chunks[i] + 4);
      // The number is a big-endian 32-bit count from zero. With three chunks at most, only its
      // last byte ever differs from zero here.
      EXPECT_EQ((std::vector<uint8_t>(b.begin(), b.begin() + 4)), (std::vector<uint8_t>{0, 0, 0, uint8_t(i)}));
      joined.append(b.begin() + 4, b.end());
    }
    EXPECT_EQ(joined, content);
    EXPECT_TRUE(ds::map_get(frames.back().map, "fin"));
  }
}

TEST(DocumentFile, EachStreamIsReportedAsAnUpload) {
  Node node;
  const std::string content = files::test::pattern_bytes(2 * kChunkSize + 1);
  auto meta = node.store(content, "clip.mp4", "video/mp4");
  struct Case {
    const char* what;
    RequestOpenFn is_open;
    std::vector<std::string> statuses;
    // Runs parallel to statuses: entry i is the bytesTransferred of report i, and the length is
    // the number of reports expected.
    std::vector<int64_t> sent;
    std::string cause;  // of the last report
  };
  const int64_t n = int64_t(content.size());
  // A full run reports once at the start with 0 bytes, once after each of the three chunks and
  // once more on completion, so n appears twice. In the stopped run the third call of is_open
  // answers false: the second chunk is not sent, and the failed report repeats the 524288 bytes
  // that did go out.
  std::vector<Case> cases = {
      {"to the end", nullptr, {"active", "active", "active", "active", "completed"}, {0, 524288, 1048576, n, n}, ""},
      // Open for the stream's start and its first chunk.
      {"stopped by the peer", [calls = std::make_shared<int>(0)](uint64_t, uint64_t) { return (*calls)++ < 2; },
       {"active", "active", "failed"}, {0, 524288, 524288}, "the peer ended the request"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignalRecorder uploads;
    FileServeOptions options;
    options.progress_interval = std::chrono::milliseconds(0);  // a report after every chunk
    // A second FileServer over the node's directory, so that each case can bring its own is_open
    // and signal recorder; node.files takes no part in this test.
    auto files = FileServer::create(node.dir.path() / "files", c.is_open, options, uploads.emitter());
    quor::RpcServer server;
    register_file_methods(server, files);
    ReplyLog log;
    server.dispatch(call("document.file", ds::array_value({text(meta.hash)})), log.sink(), server.add_session());
    // Waits for the reports as well as for the stream's end. The >= lets the wait finish when
    // there is a report too many, which the exact comparison below then catches.
    ASSERT_TRUE(wait_for([&] { return files->streams_running() == 0 && uploads.of("upload.progress").size() >= c.sent.size(); }));
    auto reports = uploads.of("upload.progress");
    ASSERT_EQ(reports.size(), c.sent.size());
    for (size_t i = 0; i < reports.size(); i++) {
      const ds::Map& m = reports[i].data.map;
      EXPECT_EQ(*ds::map_get(m, "hash"), text(meta.hash));
      EXPECT_EQ(*ds::map_get(m, "status"), text(c.statuses[i]));
      EXPECT_EQ(*ds::map_get(m, "bytesTransferred"), ds::int_value(c.sent[i]));
      EXPECT_EQ(*ds::map_get(m, "totalBytes"), ds::int_value(n));
      EXPECT_EQ(*ds::map_get(m, "filename"), text("clip.mp4"));
      // Progress is the fraction sent, so the failed report stays at 524288 / 1048577, just under
      // a half, and does not jump to 1.
      EXPECT_DOUBLE_EQ(ds::map_get(m, "progress")->number,
                       c.statuses[i] == "completed" ? 1.0 : double(c.sent[i]) / double(n));
    }
    // A completed upload is expected to have no cause; a missing key is read as the empty string
    // that its case lists.
    const ds::Value* cause = ds::map_get(reports.back().data.map, "errorCause");
    EXPECT_EQ(cause ? cause->text : "", c.cause);
  }
}

TEST(DocumentFile, RequestsRefusedBeforeStreaming) {
  Node node;
  auto meta = node.store("x");
  std::string upper = meta.hash;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    ds::Value args;
    std::string error;
  };
  // A malformed argument is a 400, a well-formed hash with nothing behind it a 404. Text that is
  // not hex gets the same message as a wrong type, while byte strings of length 0 or 65 are told
  // apart as invalid hashes. The upper-case spelling passes the check but is looked up as written,
  // and the store names its files in lower case.
  std::vector<Case> cases = {
      {"map", ds::map_value(), "400 args must be array"},
      {"empty", ds::array_value(), "400 expected [hash: bytes|hex]"},
      {"integer", ds::array_value({ds::int_value(42)}), "400 expected [hash: bytes|hex]"},
      {"not hex", ds::array_value({text("xyz")}), "400 expected [hash: bytes|hex]"},
      {"dot dot", ds::array_value({text("../files")}), "400 expected [hash: bytes|hex]"},
      {"no bytes", ds::array_value({ds::bytes_value(ds::Bytes{})}), "400 invalid hash"},
      {"65 bytes", ds::array_value({ds::bytes_value(ds::Bytes(65, 1))}), "400 invalid hash"},
      {"upper case as written", ds::array_value({text(upper)}), "404 file not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frames = request(node, "document.file", c.args);
    // The error is the whole answer: no metadata frame goes out ahead of it.
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(error_of(frames), c.error);
  }
}

TEST(DocumentFile, BytesAndTextNameTheSameFileAndAMissingRecordFallsBack) {
  Node node;
  std::string content = "no record for me";
  std::string hash = sha256_hex(content);
  // Written straight into the files directory and not through node.store(), so that the content
  // exists without a metadata record.
  files::test::write_file(node.content(hash), content);
  ds::Bytes raw;
  // Turns each pair of hex digits into one byte, "a3" into 163 for instance, which gives the raw
  // form of the same hash.
  for (size_t i = 0; i < hash.size(); i += 2) raw.push_back(uint8_t(std::stoi(hash.substr(i, 2), nullptr, 16)));
  auto by_text = request(node, "document.file", ds::array_value({text(hash)}));
  auto by_bytes = request(node, "document.file", ds::array_value({ds::bytes_value(raw)}));
  ASSERT_EQ(by_text.size(), 3u);
  ASSERT_EQ(by_bytes.size(), 3u);
  // Compares the metadata and the one chunk; the third frame is the fin.
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(*data_of(by_text[i]), *data_of(by_bytes[i]));
  // Without a record the name falls back to the first eight hex digits and the type to a generic
  // one, while the size is still the true 16 bytes of the content.
  EXPECT_EQ(*data_of(by_text[0]), ds::map_value({{text("hash"), text(hash)},
                                                {text("name"), text(hash.substr(0, 8))},
                                                {text("type"), text("application/octet-stream")},
                                                {text("size"), ds::int_value(ds::Int(content.size()))}}));
}

TEST(DocumentFileMeta, RecordsForEveryAcceptableHash) {
  Node node;
  auto a = node.store("first", "one.txt", "text/plain");
  auto b = node.store("second!", "two.txt", "text/plain");
  std::filesystem::remove(node.content(b.hash));  // record without content
  // Has the form of a hash, but nothing is stored under it.
  std::string unknown(64, 'c');
  auto rec = [](const std::string& h, const std::string& name, const std::string& type, int size, bool avail) {
    return ds::map_value({{text("hash"), text(h)},
                          {text("name"), text(name)},
                          {text("type"), text(type)},
                          {text("size"), ds::int_value(size)},
                          {text("contentAvailable"), ds::bool_value(avail)}});
  };
  ds::Value ra = rec(a.hash, "one.txt", "text/plain", 5, true);
  // The size of 7 has to come from the record, as the content is gone by now; only
  // contentAvailable shows the loss.
  ds::Value rb = rec(b.hash, "two.txt", "text/plain", 7, false);
  // An unknown hash that is well formed still gets a record, filled with fallback values and size
  // 0, and not an error.
  ds::Value ru = rec(unknown, "cccccccc", "application/octet-stream", 0, false);
  struct Case {
    const char* what;
    ds::Value args;
    std::vector<ds::Value> records;  // empty: 13 "File meta not found"
  };
  // Entries that are no hash are skipped, and the rest keep the order of the request. When the
  // first argument is a list, it alone counts: the unknown hash after it yields no record. The
  // error appears once nothing acceptable is left.
  std::vector<Case> cases = {
      {"skips what is not a hash", ds::array_value({text(a.hash), text("zz"), text(b.hash)}), {ra, rb}},
      {"inner list", ds::array_value({ds::array_value({text(a.hash), text(b.hash)}), text(unknown)}), {ra, rb}},
      {"unknown hash", ds::array_value({text(unknown)}), {ru}},
      {"empty", ds::array_value(), {}},
      {"nothing acceptable", ds::array_value({text("zz")}), {}},
      {"empty inner list", ds::array_value({ds::array_value()}), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frames = request(node, "document.fileMeta", c.args);
    if (c.records.empty()) {
      EXPECT_EQ(error_of(frames), "13 File meta not found");
      continue;
    }
    ASSERT_EQ(frames.size(), 2u);
    // The records travel together as one array in a single data frame, not one frame each.
    EXPECT_EQ(*data_of(frames[0]), ds::array_value(c.records));
    EXPECT_TRUE(ds::map_get(frames[1].map, "fin"));
  }
  EXPECT_EQ(error_of(request(node, "document.fileMeta", ds::map_value())), "400 args must be array");
}

// A sink that holds every stream thread on its first chunk until released.
struct GatedSink {
  // Guards open, which cv waits on.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> held{0};
  ReplyLog log;
  quor::FrameSink sink() {
    auto inner = log.sink();
    return [this, inner](const ds::Value& v) {
      const ds::Value* d = ds::map_get(v.map, "data");
      // Only byte data is held back; the metadata frame is a map and passes at once.
      if (d && d->is_bytes()) {
        // Counted before the wait, so a test that sees held rise knows the stream has reached its
        // first chunk and cannot finish until release().
        held++;
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return open; });
      }
      return inner(v);
    };
  }
  void release() {
    // Setting open under the mutex keeps a stream thread from missing the wake-up between its
    // check and its sleep. The gate then stays open for later chunks.
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(DocumentFile, StreamsServedAtOnceAreBoundedAndTheRestWaitOrAreRefused) {
  TempDir dir;
  auto meta = files::ingest_bytes(dir.path(), "some content", "a", "text/plain").value();
  auto server = std::make_shared<quor::RpcServer>();
  // Room for one running stream and one waiting behind it, so the third request is one too many.
  auto files = FileServer::create(dir.path() / "files", nullptr, FileServeOptions{1, 1});
  register_file_methods(*server, files);
  uint64_t session = server->add_session();

  GatedSink first;
  ReplyLog waiting, refused;
  server->dispatch(call("document.file", ds::array_value({text(meta.hash)}), 1), first.sink(), session);
  // The first stream must hold the only slot before the others are dispatched, or the outcome
  // would depend on timing.
  ASSERT_TRUE(wait_for([&] { return first.held.load() == 1; }));
  server->dispatch(call("document.file", ds::array_value({text(meta.hash)}), 2), waiting.sink(), session);
  server->dispatch(call("document.file", ds::array_value({text(meta.hash)}), 3), refused.sink(), session);
  // Read without waiting, so the refusal has to be sent before dispatch returns.
  EXPECT_EQ(error_of(refused.frames()), "503 too many file streams");
  EXPECT_TRUE(waiting.frames().empty());  // not even its metadata yet
  EXPECT_EQ(files->streams_running(), 1u);

  first.release();
  EXPECT_TRUE(wait_for([&] { return first.log.finished() && waiting.finished(); }));
  EXPECT_EQ(waiting.frames().size(), 3u);  // meta, one chunk, fin
  // The sinks point to locals that are destroyed before files and server, so no stream may still
  // be running at the end.
  EXPECT_TRUE(wait_for([&] { return files->streams_running() == 0; }));
}

TEST(DocumentFile, StreamStopsWhenItsSessionEnds) {
  Node node;
  auto meta = node.store(files::test::pattern_bytes(4 * kChunkSize));
  uint64_t session = node.server->add_session();
  std::atomic<int> chunks{0};
  ReplyLog log;
  auto inner = log.sink();
  quor::FrameSink sink = [&, inner](const ds::Value& v) {
    const ds::Value* d = ds::map_get(v.map, "data");
    // Ends the session from inside the delivery of the first chunk. The post-increment makes this
    // happen once, while every chunk that arrives is still counted.
    if (d && d->is_bytes() && chunks++ == 0) node.server->remove_session(session);
    return inner(v);
  };
  node.server->dispatch(call("document.file", ds::array_value({text(meta.hash)})), sink, session);
  ASSERT_TRUE(wait_for([&] { return chunks.load() >= 1 && node.files->streams_running() == 0; }));
  // The file has four chunks; the three after the session's end must not arrive, nor may a final
  // reply.
  EXPECT_EQ(chunks.load(), 1);
  EXPECT_FALSE(log.finished());
}

// A peer that takes chunks more slowly than the disk gives them: the stream
// reads ahead of it only as far as the outbound queue's bound, not the whole
// file into memory, and what it sends is still the file.
TEST(DocumentFile, AStreamReadsAheadOfASlowPeerOnlyAsFarAsTheQueueHolds) {
  Node node;
  // At four times the queue's bound, a stream that read the whole file ahead would far exceed the
  // limit checked at the end.
  const std::string content = files::test::pattern_bytes(4 * quor::kOutboundRoomBytes + 3);
  auto meta = node.store(content);
  auto queue = std::make_shared<quor::OutboundQueue>();
  ASSERT_FALSE(queue->try_recv().has_value());  // this thread drains it, as the sync loop does
  uint64_t session = node.server->add_session();
  node.server->dispatch(call("document.file", ds::array_value({text(meta.hash)})),
                        quor::peer_reply_sink(queue, peer_record(2)), session);
  size_t most_queued = 0;
  std::string joined;
  bool fin = false;
  while (!fin) {
    // Take the next frame only once the stream has filled the queue (or ended).
    ASSERT_TRUE(wait_for([&] {
      // Waiting for a full queue before each take gives the stream its longest lead, so
      // most_queued sees the peak. Once the stream has ended no more frames come, and the second
      // condition lets the remainder drain.
      return queue->queued_bytes() >= quor::kOutboundRoomBytes || node.files->streams_running() == 0;
    }));
    most_queued = std::max(most_queued, queue->queued_bytes());
    auto item = queue->try_recv();
    ASSERT_TRUE(item.has_value());
    auto frame = ds::decode_cbor_item(item->second);
    ASSERT_TRUE(frame.ok()) << frame.error();
    const ds::Value* d = data_of(frame.value());
    if (d && d->is_bytes()) joined.append(d->bytes.begin() + 4, d->bytes.end());
    fin = ds::map_get(frame.value().map, "fin") != nullptr;
    ASSERT_FALSE(ds::map_get(frame.value().map, "err"));
  }
  // A stream that finds a little room left may still add a whole chunk, so the peak can pass the
  // bound by one chunk and its framing.
  EXPECT_LE(most_queued, quor::kOutboundRoomBytes + kChunkSize + 64) << "one chunk past the bound at most";
  EXPECT_EQ(joined.size(), content.size());
  // Compared as a bool because EXPECT_EQ would print both contents on a mismatch.
  EXPECT_TRUE(joined == content);
}

}  // namespace
}  // namespace tessra::transfer
