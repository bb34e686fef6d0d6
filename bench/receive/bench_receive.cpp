// Received edits per second through the store's road (apply_received_edit:
// look-up, signature check by a verifier that accepts at once, judgment,
// settle, one commit), against the bare commit_change of the same log
// entries and rows on a store in the same directory, in the same run. Three
// shapes: a lone document taking its edits in order; the same with children
// below it (every edit of the parent locks them and asks which of them the
// edit can move); and the edits in reverse order, each placed by replaying
// the log.
//
//   bench_receive [edits] [children] [directory]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "document-store/received.h"
#include "document-store/store.h"

using namespace ds;
using Clock = std::chrono::steady_clock;

namespace {

class AcceptAll : public DocumentVerifier {
 public:
  platform::Result<bool, std::string> verify(const SignatureCheck&) override { return true; }
};

const Bytes kAuthor(32, 0x11);
const Bytes kLuid(32, 0x5a);

struct Edit {
  Bytes bytes;
  Hash32 hash{};
  int64_t time = 0;
};

std::shared_ptr<DocumentStore> open_store(const std::string& dir) {
  auto store = open_ds(dir);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().c_str());
    std::exit(1);
  }
  store.value()->verifier = std::make_shared<AcceptAll>();
  return store.value();
}

// Stores a genesis as the create road does; its hash.
Hash32 put_genesis(DocumentStore& store, Document doc) {
  const Bytes bytes = canonical_cbor_bytes(doc).value();
  const Hash32 root = sha256_digest(bytes);
  ChangeBatch b;
  LogEntry e;
  e.hash = root;
  e.root = root;
  e.doc_type = "note";
  e.time = int64_t(doc.time().value_or(0));
  e.received_at = 1;
  e.cbor = bytes;
  b.log = e;
  b.put_documents.emplace_back(root, DocumentRow{doc, kLuid, root});
  if (!store.persistence->commit_change(std::move(b))) std::exit(1);
  return root;
}

Document note(const std::string& title, int64_t time) {
  Document d;
  d.set("_type", text_value("note"));
  d.set("title", text_value(title));
  d.set("time", int_value(time));
  d.set("write", map_value({{text_value("*"), text_value("any")}}));
  return d;
}

std::vector<Edit> edits_of(const Hash32& root, int count) {
  std::vector<Edit> out;
  Hash32 prev = root;
  for (int i = 0; i < count; i++) {
    Document env;
    env.set("root", bytes_value(Bytes(root.begin(), root.end())));
    env.set("prev", bytes_value(Bytes(prev.begin(), prev.end())));
    env.set("uid", bytes_value(kAuthor));
    env.set("time", int_value(100 + i));
    env.set("_type", text_value("note"));
    env.set("update", map_value({{text_value("$set"), map_value({{text_value("n"), int_value(i)}})}}));
    Edit e;
    e.bytes = canonical_cbor_bytes(env).value();
    e.hash = sha256_digest(e.bytes);
    e.time = 100 + i;
    prev = e.hash;
    out.push_back(std::move(e));
  }
  return out;
}

// Seconds for the store's road over `edits` in the given order.
double through_the_road(const std::string& dir, int count, int children, bool reversed) {
  auto store = open_store(dir);
  const Hash32 root = put_genesis(*store, note("top", 1));
  for (int c = 0; c < children; c++) {
    Document kid = note("kid " + std::to_string(c), 2);
    kid.set("parent", bytes_value(Bytes(root.begin(), root.end())));
    put_genesis(*store, kid);
  }
  std::vector<Edit> edits = edits_of(root, count);
  if (reversed) std::reverse(edits.begin(), edits.end());
  SignatureEntry sig;
  sig.uid = kAuthor;
  sig.algo = "ed25519";
  const auto t0 = Clock::now();
  for (const Edit& e : edits) {
    auto r = apply_received_edit(*store, e.bytes, {sig}, kLuid);
    if (!r || r->kind == InboundOutcome::Kind::AlreadyKnown) {
      std::fprintf(stderr, "edit: %s\n", r ? r->reason.c_str() : r.error().display().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds for committing the same entries and rows directly.
double bare_commits(const std::string& dir, int count) {
  auto store = open_store(dir);
  const Hash32 root = put_genesis(*store, note("top", 1));
  std::vector<Edit> edits = edits_of(root, count);
  Document state = note("top", 1);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; i++) {
    state.set("n", int_value(i));
    ChangeBatch b;
    LogEntry e;
    e.hash = edits[size_t(i)].hash;
    e.prev = root;
    e.root = root;
    e.doc_type = "note";
    e.time = edits[size_t(i)].time;
    e.received_at = 2 + i;
    e.cbor = edits[size_t(i)].bytes;
    b.log = e;
    b.put_documents.emplace_back(root, DocumentRow{state, kLuid, e.hash});
    if (!store->persistence->commit_change(std::move(b))) std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int edits = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int children = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string base = argc > 3 ? argv[3] : std::filesystem::temp_directory_path().string();
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/bench-receive-XXXXXX", base.c_str());
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  int run = 0;
  auto fresh = [&] { return dir + "/" + std::to_string(run++); };

  const double bare = bare_commits(fresh(), edits);
  const double lone = through_the_road(fresh(), edits, 0, false);
  const double parent = through_the_road(fresh(), edits, children, false);
  const int few = std::min(edits, 300);
  const double bare_few = bare_commits(fresh(), few);
  const double reversed = through_the_road(fresh(), few, 0, true);
  std::filesystem::remove_all(dir);

  std::printf("bare commit_change:             %8.0f edits/s (%d)\n", edits / bare, edits);
  std::printf("received, in order:             %8.0f edits/s, ratio %.2f\n", edits / lone, bare / lone);
  std::printf("received, in order, %d children: %8.0f edits/s, ratio %.2f\n", children, edits / parent, bare / parent);
  std::printf("received, reverse order (%d):   %8.0f edits/s, ratio %.2f to %.0f bare edits/s\n", few, few / reversed,
              bare_few / reversed, few / bare_few);
  return 0;
}
