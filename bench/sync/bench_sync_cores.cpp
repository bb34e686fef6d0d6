// bench_sync_cores [count ...]: two quor-core processes on loopback, each with
// a backend of its own (services, ds.db, rendered.db, sync) in this process.
// A holds `count` small notes shared with B (by default 1,000, 10,000 and
// 100,000 in turn, each on fresh nodes), signed by its core; then the two
// become contacts and B discovers, verifies (through its core), stores and
// renders them all. Prints documents per second beside the single-core
// Ed25519 verifications per second measured right after each run, the ratio
// with its goal, and this process's resident memory (both backends) before
// the link and at its peak during the sync.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "document-store/create.h"
#include "document-store/envelope.h"
#include "document-store/hash.h"
#include "document-store/json_form.h"
#include "document-store/render_sqlite.h"
#include "platform/runtime.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-app-base/sync_progress.h"
#include "quor-app-base/sync_startup.h"
#include "quor-core/testing/quor_test_client.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-sdk/sync/sync.h"

#include "verify_rate.h"

namespace {

using bench_sync::Clock;
using namespace appbase;

const std::string kAppName = "Tessra";
const std::string kProtocol = "tessra";

using bench_sync::seconds_since;
using bench_sync::verify_rate;

// VmRSS of this process in MiB.
double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

quor_test::Bytes app_wsid() {
  quor_test::Bytes w(32, 0);
  for (size_t i = 0; i < kAppName.size(); i++) w[i] = static_cast<uint8_t>(kAppName[i]);
  return w;
}

struct Node {
  std::string name, dir, sock;
  uint16_t peer_port = 0;
  std::unique_ptr<quor_test::CoreProcess> core;
  quor_test::Bytes uid, hid, exported;
  std::shared_ptr<SignalBus> bus;
  ds::RenderedDb rendered;
  std::shared_ptr<Services> services;
  std::shared_ptr<SyncProgress> progress;
  std::optional<SyncStarted> sync;

  ~Node() {
    sync.reset();
    services.reset();
    core.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

bool start_node(Node& n, const std::string& name, const std::string& base) {
  n.name = name;
  std::string tmpl = base + "/bench_sync_cores_XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  n.dir = tmpl;
  n.sock = n.dir + "/core.sock";
  n.peer_port = quor_test::free_tcp_port();
  n.core = std::make_unique<quor_test::CoreProcess>(
      QUOR_CORE_BIN, n.dir,
      std::vector<std::string>{"-l", "-b", "-p", std::to_string(n.peer_port), "-t", "unix:" + n.sock});
  if (!n.core->wait_output("App transport: unix:" + n.sock)) return false;
  {
    auto app = quor_test::AppClient::connect_unix(n.sock);
    if (!app || !app->register_app(app_wsid(), kAppName, {}, true)) return false;
    auto id = quor_test::make_reachable_identity(*app, n.name, n.peer_port);
    if (!id) return false;
    n.uid = id->uid;
    n.hid = id->hid;
    n.exported = id->exported;
  }
  n.bus = SignalBus::create();
  auto rendered = ds::open_rendered_db(n.dir + "/rendered.db");
  if (!rendered) return false;
  n.rendered = rendered.value();
  StartOptions options;
  options.kernel = SocketClient{n.sock};
  options.protocols = {kProtocol};
  options.admin = true;
  auto services = init_services(n.dir + "/state", options, kAppName, make_render_notifier(n.rendered.renderer, n.bus));
  if (!services) {
    std::fprintf(stderr, "init_services: %s\n", services.error().c_str());
    return false;
  }
  n.services = std::make_shared<Services>(std::move(services.value()));
  auto progress = open_sync_progress(n.dir + "/state");
  if (!progress) return false;
  n.progress = progress.value();
  quor::SyncOptions sync;
  sync.progress = progress_cursors(n.progress);
  n.sync = start_sync(*n.services, n.bus, kProtocol, std::move(sync));
  if (!n.sync) return false;
  auto server = n.sync->server;
  n.bus->add_listener([server](const std::string& topic, const std::vector<ds::Value>&) {
    if (topic == "document.changed") server->broadcast("signals", ds::array_value({ds::text_value("document.changed")}));
  });
  return true;
}

platform::Result<ds::Value, std::string> core_call(Node& n, const std::string& op, ds::Value a) {
  auto app = n.services->app->lock();
  if (!app) return platform::fail(std::string("no app client"));
  auto r = (**app)->rpc()->request_within(op, std::move(a), std::chrono::milliseconds(10000));
  if (!r) return platform::fail(r.error().display());
  return r.value();
}

bool import_contact(Node& n, const Node& other) {
  return core_call(n, "identity.contact.import", ds::array_value({ds::bytes_value(other.exported)})).ok() &&
         core_call(n, "identity.contact.add", ds::array_value({ds::bytes_value(n.uid), ds::bytes_value(other.uid)})).ok();
}

// `count` notes by A shared with B, made as document.add makes them (signed
// by A's core), several signatures under way at once, stored in batches.
std::vector<ds::Hash32> fill(Node& a, const Node& b, int count) {
  ds::DocumentStore& store = *a.services->store;
  std::vector<ds::PreparedGenesis> prepared(static_cast<size_t>(count));
  std::vector<ds::Hash32> roots(static_cast<size_t>(count));
  std::atomic<int> next{0}, failed{0};
  const int64_t base_time = static_cast<int64_t>(ds::now_millis());
  auto worker = [&] {
    for (int i; (i = next++) < count;) {
      ds::Document doc;
      doc.set("title", ds::text_value("note " + std::to_string(i)));
      doc.set("write", ds::map_value({{ds::text_value("title"), ds::text_value("any")}}));
      doc.set("share", ds::map_value({{ds::text_value("users"),
                                       ds::map_value({{ds::text_value(ds::to_hex(b.uid)), ds::bool_value(true)}})}}));
      doc.set_uid(a.uid);
      doc.set("_type", ds::text_value("note"));
      const int64_t time = base_time + i;
      doc.set("time", ds::int_value(time));
      auto bytes = ds::hashable_view(doc);
      const ds::Hash32 hash = ds::sha256_digest(bytes.value());
      auto payload = ds::signing_payload("note", time).value();
      auto entry = store.signer->sign(a.uid, hash, payload);
      if (!entry) {
        failed++;
        continue;
      }
      if (!entry->claim) entry->claim = payload;
      doc.set("signed", ds::array_value({ds::encode_signed(entry.value())}));
      ds::Genesis g{std::move(doc), hash, std::move(bytes.value()),
                    std::vector<ds::SignatureEntry>{entry.value()}, time, static_cast<int64_t>(ds::now_millis()), a.uid};
      auto p = ds::prepare_genesis(store, std::move(g));
      if (!p) {
        failed++;
        continue;
      }
      roots[size_t(i)] = hash;
      prepared[size_t(i)] = std::move(p.value());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "%d notes not signed\n", failed.load());
  for (size_t i = 0; i < prepared.size(); i += 1000) {
    std::vector<ds::PreparedGenesis> batch;
    for (size_t j = i; j < std::min(prepared.size(), i + 1000); j++) batch.push_back(std::move(prepared[j]));
    auto r = ds::create_documents(store, std::move(batch));
    if (!r) std::fprintf(stderr, "create_documents: %s\n", r.error().display().c_str());
  }
  return roots;
}

struct Run {
  double seconds = 0;
  size_t missing = 0;
  double idle_mib = 0, peak_mib = 0;
  bool done = false;
};

std::optional<Run> sync_once(const std::string& base, int count) {
  Node a, b;
  if (!start_node(a, "alice", base) || !start_node(b, "bob", base)) return std::nullopt;
  const auto filled = Clock::now();
  const std::vector<ds::Hash32> roots = fill(a, b, count);
  std::fprintf(stderr, "  %d notes made on A in %.1f s\n", count, seconds_since(filled));
  // What making them left in the heap is not the backends' idle figure.
  malloc_trim(0);
  Run run;
  run.idle_mib = rss_mib();
  std::atomic<bool> sampling{true};
  std::atomic<double> peak{run.idle_mib};
  std::thread sampler([&] {
    while (sampling) {
      const double now = rss_mib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  if (!import_contact(a, b) || !import_contact(b, a)) return std::nullopt;
  (void)core_call(a, "connection.check", ds::array_value());
  (void)core_call(b, "connection.check", ds::array_value());
  run.done = wait_for(
      [&] {
        auto last = b.services->store->persistence->get_log_entry(roots.back());
        return last && last.value();
      },
      std::chrono::seconds(3600));
  run.seconds = seconds_since(start);
  sampling = false;
  sampler.join();
  run.peak_mib = peak;
  auto held = b.services->store->persistence->logged(roots);
  if (held)
    for (bool h : held.value()) run.missing += h ? 0 : 1;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; i++) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 100000};
  const std::string base = std::getenv("BENCH_DIR") ? std::getenv("BENCH_DIR") : "/dev/shm";
  std::printf("files under %s; A->B through two quor-core processes and two backends\n", base.c_str());
  std::printf("%-8s %9s %9s %10s %7s %8s %9s %9s %9s\n", "docs", "seconds", "docs/s", "verify/s", "ratio", "goal",
              "idle MiB", "peak MiB", "growth");
  bool all = true;
  for (int count : counts) {
    auto run = sync_once(base, count);
    if (!run) {
      std::printf("%-8d set-up failed\n", count);
      all = false;
      continue;
    }
    const double verify = verify_rate(1.0);
    const double rate = count / run->seconds;
    std::printf("%-8d %9.2f %9.0f %10.0f %7.3f %8s %9.0f %9.0f %9.0f%s\n", count, run->seconds, rate, verify,
                rate / verify, ">= 0.5", run->idle_mib, run->peak_mib, run->peak_mib - run->idle_mib,
                run->done && run->missing == 0 ? "" : "  (incomplete)");
    if (run->missing) std::printf("         %zu documents missing on B\n", run->missing);
    std::fflush(stdout);
    all = all && run->done && run->missing == 0;
  }
  return all ? 0 : 1;
}
