// Files between two machines: a file stored on A and referenced by a document
// shared with B is fetched by B's transfer worker over the real cores, checked
// against its hash and stored with its record; a peer serving wrong bytes
// leaves nothing behind; a file of two whole chunks and one byte crosses as
// those three chunks; a real photo fetched by B is served there as a
// thumbnail; and a burst of local writes on A reaches B as two
// change notices, one at once and one at the end of the throttle's window.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessra/backend/files/app_scheme.h"
#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/image_codec.h"
#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

ds::Value text(const std::string& s) { return ds::text_value(s); }

// Bytes that differ from one offset to the next, so that a chunk put in the
// wrong place changes the digest.
std::string pattern_bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ds::Bytes hex_bytes(const std::string& hex) {
  ds::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Temporary download files of a hash left in a store directory.
std::vector<std::string> leftover_downloads(const Node& n, const std::string& hash) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(n.files_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".dl." + hash, 0) == 0) out.push_back(name);
  }
  return out;
}

// The map of the first signal `topic` on n's window about `hash`.
std::optional<ds::Value> signal_about(Node& n, const std::string& topic, const std::string& hash) {
  for (const auto& s : n.signals()) {
    if (s.array.size() != 2 || !s.array[0].is_text(topic) || !s.array[1].is_map()) continue;
    const ds::Value* h = ds::map_get(s.array[1].map, "hash");
    if (h && h->is_text(hash)) return s.array[1];
  }
  return std::nullopt;
}

std::optional<ds::Value> wait_signal(Node& n, const std::string& topic, const std::string& hash) {
  std::optional<ds::Value> found;
  wait_for([&] { return (found = signal_about(n, topic, hash)).has_value(); }, std::chrono::seconds(30));
  return found;
}

const ds::Value* field(const ds::Value& m, const char* key) { return m.is_map() ? ds::map_get(m.map, key) : nullptr; }

// The record of `hash` in n's "transfer.list".
ds::Value listed(Node& n, const std::string& hash) {
  ds::Value all = n.ok("transfer.list", ds::array_value());
  const ds::Value* r = field(all, hash.c_str());
  return r ? *r : ds::null_value();
}

// An album owned by A with one photo whose file is `meta`, shared with B.
ds::Hash32 share_album(Node& a, const Node& b, const files::FileMeta& meta) {
  ds::Value file = ds::map_value({{text("hash"), ds::bytes_value(hex_bytes(meta.hash))},
                                  {text("name"), text(meta.name)},
                                  {text("type"), text(meta.type)}});
  ds::Value album = ds::map_value(
      {{text("name"), text("Holiday")},
       {text("photos"), ds::array_value({ds::map_value({{text("caption"), text("beach")}, {text("file"), file}})})},
       {text("share"),
        ds::map_value({{text("users"), ds::map_value({{text(b.uid_hex()), ds::bool_value(true)}})}})}});
  ds::Value h = a.ok("document.add", ds::array_value({a.uid_value(), text("album"), album}));
  ds::Hash32 root{};
  EXPECT_TRUE(h.is_bytes() && h.bytes.size() == 32) << h;
  if (h.is_bytes() && h.bytes.size() == 32) std::copy(h.bytes.begin(), h.bytes.end(), root.begin());
  return root;
}

// The document `root` once it is in n's store.
std::optional<ds::Document> wait_document(Node& n, const ds::Hash32& root) {
  std::optional<ds::Document> doc;
  wait_for(
      [&] {
        auto row = n.parts.services->store->persistence->get_document(root);
        if (row.ok() && row.value()) doc = row.value()->doc;
        return doc.has_value();
      },
      std::chrono::seconds(30));
  return doc;
}

// The client through which B's requests reach A: B's only online peer.
std::shared_ptr<quor::RpcClient> client_to_peer(Node& n) {
  auto peers = n.parts.transfers->online_peers();
  return peers.size() == 1 ? peers[0].client : nullptr;
}

class TransferTwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
    ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
    ASSERT_NO_FATAL_FAILURE(link(a, b));
    // The transfer side hears of the peer through the same event as sync.
    ASSERT_TRUE(wait_for([&] { return client_to_peer(a) && client_to_peer(b); }, std::chrono::seconds(10)));
    ASSERT_NO_FATAL_FAILURE(follow_bus(a));
    ASSERT_NO_FATAL_FAILURE(follow_bus(b));
    // Both sides dial, and one of the two sessions is sometimes replaced
    // right after the link; the new session's first pull keeps settle
    // waiting until that is over.
    settle(a, b);
  }

  // Stored on A as the shell's ingest commands store it.
  files::FileMeta store_on_a(const std::string& bytes, const std::string& name, const std::string& type) {
    auto meta = files::ingest_bytes(a.state(), bytes, name, type);
    EXPECT_TRUE(meta.ok()) << meta.error();
    return meta.ok() ? meta.value() : files::FileMeta{};
  }

  Node a, b;
};

TEST_F(TransferTwoNodes, FileOfASharedAlbumIsFetchedCheckedAndStoredWithItsRecord) {
  const std::string bytes = pattern_bytes(70000, 1);
  const files::FileMeta meta = store_on_a(bytes, "beach.jpg", "image/jpeg");
  const ds::Hash32 root = share_album(a, b, meta);

  // B holds the album and, through it, the file's reference but not the file.
  auto doc = wait_document(b, root);
  ASSERT_TRUE(doc) << "the album did not reach B";
  const ds::Value* photos = doc->get("photos");
  ASSERT_TRUE(photos && photos->is_array() && photos->array.size() == 1) << doc->value();
  const ds::Value* ref = field(photos->array[0], "file");
  const ds::Value* ref_hash = ref ? field(*ref, "hash") : nullptr;
  ASSERT_TRUE(ref_hash && ref_hash->is_bytes()) << doc->value();
  EXPECT_EQ(ds::to_hex(ref_hash->bytes), meta.hash);
  ASSERT_FALSE(fs::exists(files::content_path(b.state(), meta.hash)));

  // The web interface asks with the reference's hash bytes.
  EXPECT_EQ(b.ok("transfer.add", ds::array_value({*ref_hash})), ds::bool_value(true));
  auto done = wait_signal(b, "download.complete", meta.hash);
  ASSERT_TRUE(done) << "no download.complete on B";
  EXPECT_EQ(*field(*done, "status"), text("completed"));
  EXPECT_EQ(*field(*done, "filename"), text("beach.jpg"));
  EXPECT_EQ(*field(*done, "size"), ds::int_value(ds::Int(bytes.size())));
  auto started = signal_about(b, "download.start", meta.hash);
  ASSERT_TRUE(started);
  EXPECT_EQ(*field(*started, "size"), ds::int_value(ds::Int(bytes.size())));

  EXPECT_EQ(read_all(files::content_path(b.state(), meta.hash)), bytes);
  auto record = files::read_file_meta(b.state(), meta.hash);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (files::FileMeta{meta.hash, "beach.jpg", "image/jpeg", bytes.size()}));
  EXPECT_TRUE(leftover_downloads(b, meta.hash).empty());

  ds::Value r = listed(b, meta.hash);
  ASSERT_TRUE(r.is_map()) << r;
  EXPECT_EQ(*field(r, "status"), text("completed"));
  EXPECT_EQ(*field(r, "progress"), ds::float_value(1.0));
  EXPECT_EQ(*field(r, "bytesTransferred"), ds::int_value(ds::Int(bytes.size())));
  EXPECT_EQ(*field(r, "totalBytes"), ds::int_value(ds::Int(bytes.size())));
  EXPECT_FALSE(signal_about(b, "download.failed", meta.hash));

  // A also answers the file's metadata to B; the text zz is no hash.
  auto peer = client_to_peer(b);
  ASSERT_TRUE(peer);
  auto opened = peer->subscribe("document.fileMeta", ds::array_value({text(meta.hash), text("zz")}));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  quor::Subscription answer = std::move(opened).value();
  auto records = answer.next_until(Clock::now() + std::chrono::seconds(15), nullptr);
  ASSERT_TRUE(records && records->is_array()) << (records ? *records : ds::null_value());
  ASSERT_EQ(records->array.size(), 1u) << *records;
  EXPECT_EQ(records->array[0], ds::map_value({{text("hash"), text(meta.hash)},
                                              {text("name"), text("beach.jpg")},
                                              {text("type"), text("image/jpeg")},
                                              {text("size"), ds::int_value(ds::Int(bytes.size()))},
                                              {text("contentAvailable"), ds::bool_value(true)}}));
  EXPECT_FALSE(answer.next_until(Clock::now() + std::chrono::seconds(15), nullptr)) << "no end after the records";
}

TEST_F(TransferTwoNodes, PhotoAttachedOnAIsFetchedByteIdenticalAndServedAsAThumbnailOnB) {
  // A real JPEG of 640 x 480: a gradient, so the thumbnail has content.
  files::RgbImage picture;
  picture.width = 640;
  picture.height = 480;
  for (uint32_t y = 0; y < picture.height; y++)
    for (uint32_t x = 0; x < picture.width; x++)
      for (uint8_t c : {uint8_t(x * 255 / 640), uint8_t(y * 255 / 480), uint8_t(128)}) picture.pixels.push_back(c);
  auto jpeg = files::encode_thumbnail_jpeg(picture);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  const files::FileMeta meta = store_on_a(jpeg.value(), "view.jpg", "image/jpeg");
  const ds::Hash32 root = share_album(a, b, meta);
  ASSERT_TRUE(wait_document(b, root)) << "the album did not reach B";

  const auto scheme = [&](const std::string& path) {
    return files::handle_app_scheme(b.state(), files::SchemeRequest{"tessra://localhost/" + path, "GET", {}});
  };
  EXPECT_EQ(scheme("image/" + meta.hash + "/small").status, 404);  // not fetched yet

  EXPECT_EQ(b.ok("transfer.add", ds::array_value({text(meta.hash)})), ds::bool_value(true));
  ASSERT_TRUE(wait_signal(b, "download.complete", meta.hash)) << "no download.complete on B";
  EXPECT_EQ(read_all(files::content_path(b.state(), meta.hash)), jpeg.value());

  files::Response small = scheme("image/" + meta.hash + "/small");
  ASSERT_EQ(small.status, 200) << small.body;
  ASSERT_TRUE(small.header("content-type"));
  EXPECT_EQ(*small.header("content-type"), "image/jpeg");
  auto decoded = files::decode_image_bytes(small.body);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 360u);
  EXPECT_EQ(decoded->height, 270u);
  files::Response original = scheme("image/" + meta.hash + "/original");
  EXPECT_EQ(original.status, 200);
  EXPECT_EQ(original.body, jpeg.value());
}

// A's file damaged after it was stored: A sends none of it (it is set aside
// there), and B's download fails with nothing stored.
TEST_F(TransferTwoNodes, APeerWhoseFileIsDamagedSendsNothingAndNothingIsStored) {
  const std::string bytes = pattern_bytes(5000, 2);
  const files::FileMeta meta = store_on_a(bytes, "notes.txt", "text/plain; charset=utf-8");
  // A's content no longer matches its name.
  {
    std::ofstream out(files::content_path(a.state(), meta.hash), std::ios::binary | std::ios::trunc);
    const std::string other = pattern_bytes(bytes.size(), 3);
    out.write(other.data(), std::streamsize(other.size()));
  }

  EXPECT_EQ(b.ok("transfer.add", ds::array_value({text(meta.hash)})), ds::bool_value(true));
  auto failed = wait_signal(b, "download.failed", meta.hash);
  ASSERT_TRUE(failed) << "no download.failed on B";
  EXPECT_EQ(*field(*failed, "status"), text("failed"));
  EXPECT_EQ(*field(*failed, "errorCause"), text("all peers failed"));
  EXPECT_EQ(field(*failed, "totalBytes"), nullptr);  // no metadata came
  EXPECT_FALSE(signal_about(b, "download.complete", meta.hash));
  EXPECT_FALSE(fs::exists(files::content_path(a.state(), meta.hash)));
  EXPECT_TRUE(fs::exists(files::store_dir(a.state()) / ".damaged" / meta.hash));

  EXPECT_FALSE(fs::exists(files::content_path(b.state(), meta.hash)));
  EXPECT_FALSE(fs::exists(files::meta_path(b.state(), meta.hash)));
  EXPECT_TRUE(leftover_downloads(b, meta.hash).empty());
  EXPECT_EQ(*field(listed(b, meta.hash), "status"), text("failed"));
}

TEST_F(TransferTwoNodes, FileOfTwoWholeChunksAndOneByteCrossesAsThoseChunks) {
  const std::string bytes = pattern_bytes(1048577, 4);
  const files::FileMeta meta = store_on_a(bytes, "clip.mp4", "video/mp4");

  // What A sends for "document.file", read as B's worker reads it: over B's
  // session with A, through both cores.
  {
    auto peer = client_to_peer(b);
    ASSERT_TRUE(peer);
    auto opened = peer->subscribe("document.file", ds::array_value({text(meta.hash)}));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    quor::Subscription stream = std::move(opened).value();
    auto next = [&] { return stream.next_until(Clock::now() + std::chrono::seconds(30), nullptr); };
    auto first = next();
    ASSERT_TRUE(first && first->is_map()) << (first ? *first : ds::null_value());
    EXPECT_EQ(*field(*first, "hash"), text(meta.hash));
    EXPECT_EQ(*field(*first, "name"), text("clip.mp4"));
    EXPECT_EQ(*field(*first, "size"), ds::int_value(1048577));
    std::vector<std::pair<uint32_t, size_t>> chunks;  // (index, content bytes)
    std::string joined;
    while (auto item = next()) {
      ASSERT_TRUE(item->is_bytes() && item->bytes.size() >= 4) << *item;
      const ds::Bytes& c = item->bytes;
      chunks.emplace_back(uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | uint32_t(c[3]),
                          c.size() - 4);
      joined.append(c.begin() + 4, c.end());
    }
    EXPECT_EQ(chunks, (std::vector<std::pair<uint32_t, size_t>>{{0, 524288}, {1, 524288}, {2, 1}}));
    EXPECT_TRUE(joined == bytes) << "the chunks do not make up the file";
  }

  // And B's worker puts it together whole.
  EXPECT_EQ(b.ok("transfer.add", ds::array_value({text(meta.hash)})), ds::bool_value(true));
  auto done = wait_signal(b, "download.complete", meta.hash);
  ASSERT_TRUE(done) << "no download.complete on B";
  EXPECT_EQ(*field(*done, "size"), ds::int_value(1048577));
  EXPECT_TRUE(read_all(files::content_path(b.state(), meta.hash)) == bytes);
  EXPECT_EQ(*field(listed(b, meta.hash), "bytesTransferred"), ds::int_value(1048577));
}

TEST_F(TransferTwoNodes, ThreeLocalWritesWithin100msReachThePeerAsOneNoticeAtOnceAndOneAfterTheWindow) {
  // B follows A's notices the way its sync does, on its own request.
  auto peer = client_to_peer(b);
  ASSERT_TRUE(peer);
  auto opened = peer->subscribe("signals", ds::array_value());
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  quor::Subscription notices = std::move(opened).value();
  auto hello = notices.next_until(Clock::now() + std::chrono::seconds(10), nullptr);
  ASSERT_TRUE(hello && hello->is_array() && !hello->array.empty() && hello->array[0].is_text("ok"));

  // A quiet stretch first: A's throttle idle, nothing on the way to B.
  for (int quiet_runs = 0;; quiet_runs++) {
    ASSERT_LT(quiet_runs, 20) << "A keeps sending notices";
    bool timed_out = false;
    auto item = notices.next_until(Clock::now() + milliseconds(500), &timed_out);
    if (timed_out) break;
    ASSERT_TRUE(item) << "the signals stream ended";
  }
  settle(a, b);
  const uint64_t pulls_before = b.sync()->pulls_started();

  // The writes come from a thread of their own, as from RPC handler tasks,
  // so that this one notes each notice when it arrives.
  const auto t0 = Clock::now();
  Clock::duration burst{};
  std::thread writes([&] {
    for (int i = 0; i < 3; i++) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(30));
      a.parts.bus->emit("peer.notify");
    }
    burst = Clock::now() - t0;
  });

  // Everything B hears in the next 1.5 s; the quiet after the second notice
  // is part of what is measured.
  std::vector<milliseconds> arrivals;
  bool stream_ended = false;
  for (;;) {
    bool timed_out = false;
    auto item = notices.next_until(t0 + milliseconds(1500), &timed_out);
    if (timed_out) break;
    if (!item) {
      stream_ended = true;
      break;
    }
    if (item->is_array() && !item->array.empty() && item->array[0].is_text("document.changed"))
      arrivals.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - t0));
  }
  writes.join();
  ASSERT_FALSE(stream_ended) << "the signals stream ended";
  ASSERT_LT(burst, milliseconds(200)) << "the three writes took too long to fall in one window";
  ASSERT_EQ(arrivals.size(), 2u);
  // Held back by the throttle it would come no earlier than one window.
  EXPECT_LT(arrivals[0], milliseconds(250)) << "the first notice was held back";
  EXPECT_GE(arrivals[1], milliseconds(200)) << "the second notice came inside the window";
  std::printf("notices reached B after %lld and %lld ms\n", static_cast<long long>(arrivals[0].count()),
              static_cast<long long>(arrivals[1].count()));

  // B's sync heard the same two: one pull for each.
  ASSERT_TRUE(wait_for([&] { return b.sync()->pulls_started() >= pulls_before + 2; }, std::chrono::seconds(10)));
  settle(a, b);
  EXPECT_EQ(b.sync()->pulls_started(), pulls_before + 2);
}


// The peer table follows the cores: a file asked for while no peer is online
// waits with "nopeer" and arrives once the peer comes online; when the peer's
// core stops, the peer leaves the table and the next file waits again.
TEST(TransferTwoNodesApart, FileWaitsForAPeerToComeOnlineAndAgainOnceItIsGone) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(follow_bus(b));
  const std::string bytes = pattern_bytes(3000, 5);
  auto stored = files::ingest_bytes(a.state(), bytes, "early.bin", "");
  ASSERT_TRUE(stored.ok()) << stored.error();
  const std::string hash = stored.value().hash;

  EXPECT_EQ(b.ok("transfer.add", ds::array_value({text(hash)})), ds::bool_value(true));
  auto waiting = wait_signal(b, "download.nopeer", hash);
  ASSERT_TRUE(waiting) << "no download.nopeer on B";
  EXPECT_EQ(*field(*waiting, "status"), text("queued"));
  EXPECT_EQ(*field(listed(b, hash), "status"), text("nopeer"));

  // The worker tries again after its pause and finds A.
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  auto done = wait_signal(b, "download.complete", hash);
  ASSERT_TRUE(done) << "no download.complete on B once A was online";
  EXPECT_EQ(*field(*done, "filename"), text("early.bin"));
  EXPECT_TRUE(read_all(files::content_path(b.state(), hash)) == bytes);
  EXPECT_EQ(*field(listed(b, hash), "status"), text("completed"));

  a.core.reset();
  ASSERT_TRUE(wait_for([&] { return b.parts.transfers->online_peers().empty(); }, std::chrono::seconds(30)))
      << "A stayed in B's peer table after its core stopped";
  const std::string later(64, 'a');
  EXPECT_EQ(b.ok("transfer.add", ds::array_value({text(later)})), ds::bool_value(true));
  ASSERT_TRUE(wait_signal(b, "download.nopeer", later)) << "no download.nopeer on B after A went away";
}

}  // namespace
}  // namespace tessra::testing
