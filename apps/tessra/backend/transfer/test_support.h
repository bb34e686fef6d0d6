// Helpers of this directory's tests: a fake peer link between two in-process
// nodes (every message crosses as CBOR bytes, as it would between cores),
// a node with its own state directory, queue and protocol server, and a
// recorder of bus signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "quor-sdk/frames.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/rpc_server.h"
#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/test_support.h"
#include "tessra/backend/transfer/file_serve.h"
#include "tessra/backend/transfer/transfer_queue.h"

namespace tessra::transfer::test {

using files::test::TempDir;

inline ds::Value cross_wire(const ds::Value& v) { return ds::decode_cbor_item(quor::encode_value(v)).value(); }

// Polls until pred holds or the limit passes; the last value of pred.
template <class P>
bool wait_for(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A client on the fetching node whose requests reach `server` on the serving
// node through one session, with every chunk item recorded.
class FakeLink {
 public:
  explicit FakeLink(std::shared_ptr<quor::RpcServer> server) : state_(std::make_shared<State>()) {
    state_->server = std::move(server);
    state_->session = state_->server->add_session();
    std::weak_ptr<State> weak = state_;
    client = std::make_shared<quor::RpcClient>([weak](const ds::Value& msg) -> platform::Result<void, quor::RpcError> {
      auto st = weak.lock();
      if (!st || st->closed) return platform::fail(quor::RpcError::disconnected());
      st->server->dispatch(cross_wire(msg), reply_sink(weak), st->session);
      return {};
    });
    state_->client = client;
  }

  std::shared_ptr<quor::RpcClient> client;

  // The session ends: the server forgets it and the client's streams end.
  void close() {
    state_->closed = true;
    state_->server->remove_session(state_->session);
    client->fail_pending();
  }
  uint64_t session() const { return state_->session; }
  std::vector<size_t> chunk_sizes() {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->chunks;
  }

 private:
  struct State {
    std::shared_ptr<quor::RpcServer> server;
    std::weak_ptr<quor::RpcClient> client;
    uint64_t session = 0;
    std::atomic<bool> closed{false};
    std::mutex mu;  // guards chunks
    std::vector<size_t> chunks;  // content bytes of each chunk item, in arrival order
  };

  static quor::FrameSink reply_sink(std::weak_ptr<State> weak) {
    return [weak](const ds::Value& reply) -> platform::Result<void, quor::RpcError> {
      auto st = weak.lock();
      if (!st || st->closed) return platform::fail(quor::RpcError::disconnected());
      ds::Value v = cross_wire(reply);
      if (const ds::Value* d = ds::map_get(v.map, "data"); d && d->is_bytes() && ds::map_get(v.map, "sig")) {
        std::lock_guard<std::mutex> l(st->mu);
        st->chunks.push_back(d->bytes.size() - 4);
      }
      if (auto c = st->client.lock()) c->dispatch_response(v);
      return {};
    };
  }

  std::shared_ptr<State> state_;
};

struct Signal {
  std::string topic;
  ds::Value data;  // the payload's first element, or null
};

// Records bus signals. The emitter shares the record, so a detached worker
// that outlives the recorder still has somewhere to write.
class SignalRecorder {
 public:
  EmitFn emitter() {
    return [log = log_](const std::string& topic, std::vector<ds::Value> payload) {
      std::lock_guard<std::mutex> l(log->mu);
      log->signals.push_back({topic, payload.empty() ? ds::null_value() : payload.front()});
    };
  }
  std::vector<Signal> all() {
    std::lock_guard<std::mutex> l(log_->mu);
    return log_->signals;
  }
  std::vector<Signal> of(const std::string& topic) {
    std::vector<Signal> out;
    for (auto& s : all())
      if (s.topic == topic) out.push_back(s);
    return out;
  }

 private:
  struct Log {
    std::mutex mu;  // guards signals
    std::vector<Signal> signals;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// One node: a state directory, a transfer queue and the protocol server
// that serves its files to peers.
struct Node {
  TempDir dir;
  SignalRecorder signals;
  std::shared_ptr<TransferQueue> queue;
  std::shared_ptr<quor::RpcServer> server = std::make_shared<quor::RpcServer>();
  std::shared_ptr<FileServer> files;

  Node() {
    queue = std::make_shared<TransferQueue>(dir.path() / "files", signals.emitter());
    std::weak_ptr<quor::RpcServer> weak = server;
    files = FileServer::create(dir.path() / "files", [weak](uint64_t s, uint64_t id) {
      auto srv = weak.lock();
      return srv && srv->is_open(s, id);
    });
    register_file_methods(*server, files);
  }
  std::filesystem::path content(const std::string& hash) const { return dir.path() / "files" / hash; }
  files::FileMeta store(const std::string& bytes, const std::string& name = "a.bin",
                        const std::string& type = "application/x-test") {
    return files::ingest_bytes(dir.path(), bytes, name, type).value();
  }
};

inline quor::PeerRecord peer_record(uint8_t tag) {
  quor::PeerRecord p;
  p.luid = ds::Bytes(32, 1);
  p.ruid = ds::Bytes(32, tag);
  p.rhid = ds::Bytes(32, uint8_t(tag + 1));
  p.rsid = {'t', 'e', 's', 's', 'r', 'a'};
  p.protocol = "tessra";
  p.online = true;
  return p;
}

inline std::string sha256_hex(const std::string& bytes) {
  auto h = ds::sha256_digest({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return files::hex_encode(h.data(), h.size());
}

// Replies of one request dispatched straight into a server.
class ReplyLog {
 public:
  quor::FrameSink sink() {
    return [this](const ds::Value& v) -> platform::Result<void, quor::RpcError> {
      std::lock_guard<std::mutex> l(mu_);
      frames_.push_back(v);
      return {};
    };
  }
  std::vector<ds::Value> frames() {
    std::lock_guard<std::mutex> l(mu_);
    return frames_;
  }
  // True once a final reply ({ack}, {err} or {fin}) is there.
  bool finished() {
    for (auto& f : frames())
      if (ds::map_get(f.map, "ack") || ds::map_get(f.map, "err") || ds::map_get(f.map, "fin")) return true;
    return false;
  }

 private:
  std::mutex mu_;  // guards frames_
  std::vector<ds::Value> frames_;
};

inline ds::Value call(const std::string& op, ds::Value args, uint64_t id = 1) {
  return quor::request_map(op, std::move(args), id);
}

inline ds::Value text(const std::string& s) { return ds::text_value(s); }

}  // namespace tessra::transfer::test
