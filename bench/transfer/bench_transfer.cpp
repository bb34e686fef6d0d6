// File transfer between two quor-core processes on loopback against
// peer.send's own rate between the same cores, in one run. A serves files
// with the backend's FileServer on the sync protocol; B downloads them with
// the transfer worker's download step (chunks of 512 KiB, hashed and written
// to B's files directory). peer.send is measured with messages of the chunk
// size by application clients of their own, in rounds that alternate with
// the files.
//
//   bench_transfer [MiB per file] [files]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../links/two_cores.h"
#include "document-store/hash.h"
#include "document-store/json_form.h"
#include "document-store/sqlite.h"
#include "document-store/store.h"
#include "quor-sdk/app_client.h"
#include "quor-sdk/signing.h"
#include "quor-sdk/sync/sync_runner.h"
#include "tessra/backend/transfer/file_serve.h"
#include "tessra/backend/transfer/transfer_queue.h"
#include "tessra/backend/transfer/transfer_worker.h"

namespace fs = std::filesystem;
using namespace bench;
using namespace tessra::transfer;

namespace {

const std::string kAppName = "Tessra";
const std::string kProtocol = "tessra";

// The service id the core gives an application registered as kAppName.
Bytes app_wsid() {
  Bytes w(32, 0);
  for (size_t i = 0; i < kAppName.size(); i++) w[i] = static_cast<uint8_t>(kAppName[i]);
  return w;
}

// The backend's side of one core: its store, sync runner and files.
struct Backend {
  fs::path files;
  std::shared_ptr<ds::DocumentStore> store;
  quor::SharedAppClient app;
  std::shared_ptr<TransferQueue> queue;
  std::shared_ptr<FileServer> server;
  std::shared_ptr<quor::SyncState> sync;
};

bool start_backend(Backend& b, const Node& n) {
  b.files = fs::path(n.dir) / "files";
  fs::create_directories(b.files);
  auto persistence = ds::open_sqlite_persistence(n.dir + "/ds.db");
  if (!persistence) return false;
  b.store = std::make_shared<ds::DocumentStore>(persistence.value());
  auto fd = quor::connect_unix(n.dir + "/app.sock");
  if (!fd) return false;
  auto client = quor::AppClient::connect_fd(fd.value().release(), kAppName, quor::RegisterOptions{{kProtocol}, true},
                                            std::nullopt);
  if (!client) return false;
  b.app = quor::make_shared_app_client(std::move(client.value()));
  b.queue = std::make_shared<TransferQueue>(b.files, EmitFn{});
  b.server = FileServer::create(b.files, RequestOpenFn{});
  quor::SyncOptions options;
  options.on_peer_online = [q = b.queue](const quor::PeerRecord& p, std::shared_ptr<quor::RpcClient> c) {
    q->peer_online(p, std::move(c));
  };
  options.on_peer_offline = [q = b.queue](const quor::PeerRecord& p) { q->peer_offline(p); };
  auto started = quor::SyncRunner::start(b.app, kProtocol, b.store, std::move(options));
  if (!started) return false;
  b.sync = started->first;
  register_file_methods(*started->second, b.server);
  return true;
}

// A second application client on n's core, registered as an application
// of its own and made an administrator by n's client, so that it may send
// as n's identity.
bool sender_beside(Node& s, const Node& n) {
  s.wsid = Bytes(32, 0);
  const std::string name = "bench";
  for (size_t i = 0; i < name.size(); i++) s.wsid[i] = static_cast<uint8_t>(name[i]);
  s.uid = n.uid;
  s.hid = n.hid;
  // The first registration makes the application known; the right takes
  // effect at the next one.
  for (int round = 0; round < 2; round++) {
    s.app = AppClient::connect_unix(n.dir + "/app.sock");
    if (!s.app || !s.app->register_app(s.wsid, name, {"x"}, true)) return false;
    if (round == 0 && !n.app->call("app.setAdmin", array_of({CborOut().bytes(s.wsid).data(), CborOut().boolean(true).data()})))
      return false;
  }
  return true;
}

// A file of pseudo-random bytes in A's store under its SHA-256; its hash.
std::string put_file(const fs::path& files, size_t bytes, uint32_t seed) {
  std::vector<uint8_t> data(bytes);
  std::mt19937 rng(seed);
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    uint32_t v = rng();
    std::memcpy(&data[i], &v, 4);
  }
  std::string hash = ds::to_hex(ds::sha256_digest(data));
  std::ofstream(files / hash, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(bytes));
  return hash;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int files = argc > 2 ? std::atoi(argv[2]) : 3;
  Node a, b;
  if (!start(a, app_wsid(), "alice", {"x"}) || !start(b, app_wsid(), "bob", {"x"})) {
    fprintf(stderr, "cores did not start\n");
    return 1;
  }
  if (!link(a, b)) {
    fprintf(stderr, "cores did not connect\n");
    return 1;
  }
  // peer.send is measured by clients of another application beside the
  // backends, granted the same identities; the set-up clients leave for the
  // backends.
  Node sa, sb;
  if (!sender_beside(sa, a) || !sender_beside(sb, b)) {
    fprintf(stderr, "peer.send clients did not register\n");
    return 1;
  }
  a.app.reset();
  b.app.reset();

  Backend ba, bb;
  if (!start_backend(ba, a) || !start_backend(bb, b)) {
    fprintf(stderr, "backends did not start\n");
    return 1;
  }
  if (!wait_until([&] { return !bb.queue->online_peers().empty(); }, 30000)) {
    fprintf(stderr, "B never saw A online\n");
    return 1;
  }
  // The two sides in alternating rounds, so that a busy machine weighs on
  // both alike: the bytes of one file through peer.send, then one file.
  const int messages = int((mib << 20) / kChunkSize);
  WorkerOptions worker;
  double seconds = 0, send_s = 0;
  size_t moved = 0;
  bool all = true, sent_ok = true;
  for (int i = 0; i < files; i++) {
    bool round_ok = false;
    send_s += run_peer_send(sa, sb, kChunkSize, messages, 4, &round_ok);
    sent_ok = sent_ok && round_ok;
    const std::string hash = put_file(ba.files, mib << 20, 1234u + uint32_t(i));
    bb.queue->enqueue_transfer(hash, 0);
    const auto t0 = Clock::now();
    transfer_step(*bb.queue, worker);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    const bool done = bb.queue->transfer_snapshot()[hash].state == TransferState::Completed && fs::exists(bb.files / hash);
    all = all && done;
    if (done) moved += mib << 20;
  }
  const double send_mb_s = double(kChunkSize) * messages * files / 1e6 / send_s;
  const double xfer_mb_s = moved / 1e6 / seconds;
  printf("%-34s %12s %14s %8s %8s\n", "", "MB/s", "peer.send MB/s", "ratio", "goal");
  printf("%-34s %12.1f %14.1f %8.3f %8s%s\n", ("file transfer, " + std::to_string(files) + " x " + std::to_string(mib) + " MiB").c_str(),
         xfer_mb_s, send_mb_s, xfer_mb_s / send_mb_s, ">= 0.80", all && sent_ok ? "" : "  (incomplete)");
  printf("peer.send: %d x %d messages of %zu bytes, 4 in flight, alternating with the files\n", files, messages,
         kChunkSize);
  // The backends' sync loops run until the process ends. Parked on their
  // core links from here on, they do not cancel the peers' signal streams
  // over links that the stopping cores have taken down, nor report each
  // such cancel as a failed peer.send.
  new auto(ba.app->lock());
  new auto(bb.app->lock());
  sa.app.reset();
  sb.app.reset();
  stop(a);
  stop(b);
  return all ? 0 : 1;
}
