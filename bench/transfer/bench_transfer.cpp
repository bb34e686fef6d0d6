// File transfer between two quor-core processes on loopback against
// peer.send's own rate between the same cores, in one run. A serves files
// with the backend's FileServer on the sync protocol; B downloads them with
// the transfer worker's download step (chunks of 512 KiB, hashed and written
// to B's files directory). peer.send is measured with messages of the chunk
// size first, by an application client of its own.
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
  // peer.send of chunk-sized messages, then the clients leave for the backends.
  bool sent_ok = false;
  const int messages = 200;
  const double send_s = run_peer_send(a, b, kChunkSize, messages, 4, &sent_ok);
  const double send_mb_s = double(kChunkSize) * messages / 1e6 / send_s;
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
  WorkerOptions worker;
  double seconds = 0;
  size_t moved = 0;
  bool all = true;
  for (int i = 0; i < files; i++) {
    const std::string hash = put_file(ba.files, mib << 20, 1234u + uint32_t(i));
    bb.queue->enqueue_transfer(hash, 0);
    const auto t0 = Clock::now();
    transfer_step(*bb.queue, worker);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    const bool done = bb.queue->transfer_snapshot()[hash].state == TransferState::Completed && fs::exists(bb.files / hash);
    all = all && done;
    if (done) moved += mib << 20;
  }
  const double xfer_mb_s = moved / 1e6 / seconds;
  printf("%-34s %12s %14s %8s %8s\n", "", "MB/s", "peer.send MB/s", "ratio", "goal");
  printf("%-34s %12.1f %14.1f %8.3f %8s%s\n", ("file transfer, " + std::to_string(files) + " x " + std::to_string(mib) + " MiB").c_str(),
         xfer_mb_s, send_mb_s, xfer_mb_s / send_mb_s, ">= 0.50", all && sent_ok ? "" : "  (incomplete)");
  printf("peer.send: %d messages of %zu bytes, 4 in flight\n", messages, kChunkSize);
  // The backends' sync loops run until the process ends. Parked on their
  // core links from here on, they do not cancel the peers' signal streams
  // over links that the stopping cores have taken down, nor report each
  // such cancel as a failed peer.send.
  new auto(ba.app->lock());
  new auto(bb.app->lock());
  stop(a);
  stop(b);
  return all ? 0 : 1;
}
