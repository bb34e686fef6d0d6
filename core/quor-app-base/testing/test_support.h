// Helpers shared by this directory's tests: driving an RpcBridge with
// request maps and waiting for what comes back on its channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "document-store/value.h"
#include "quor-app-base/bridge.h"
#include "quor-sdk/frames.h"
#include "quor-sdk/rpc_client.h"

namespace appbase::testing {

inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline const ds::Value* entry(const ds::Value& m, const char* key) {
  return m.is_map() ? ds::map_get(m.map, key) : nullptr;
}

inline bool has_id(const ds::Value& m, const char* key, uint64_t id) {
  const ds::Value* v = entry(m, key);
  return v && v->is_integer() && v->integer == ds::Int(id);
}

// A window: a bridge with a MemoryChannel bound and a request counter.
struct Window {
  std::shared_ptr<RpcBridge> bridge;
  std::shared_ptr<MemoryChannel> channel = std::make_shared<MemoryChannel>();
  uint64_t next_id = 1;

  explicit Window(std::shared_ptr<RpcBridge> b) : bridge(std::move(b)) { bridge->set_channel(channel); }

  uint64_t send(const std::string& op, ds::Value args) {
    uint64_t id = next_id++;
    auto r = bridge->send(quor::encode_value(quor::request_map(op, std::move(args), id)));
    (void)r;
    return id;
  }
  // The final reply (ack or err) of request id.
  std::optional<ds::Value> final_reply(uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<ds::Value> found;
    wait_for(
        [&] {
          for (auto& m : channel->received())
            if (has_id(m, "ack", id) || has_id(m, "err", id)) {
              found = m;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::optional<ds::Value> call(const std::string& op, ds::Value args) { return final_reply(send(op, std::move(args))); }
  // The data of every {sig: id} item so far.
  std::vector<ds::Value> items(uint64_t id) {
    std::vector<ds::Value> out;
    for (auto& m : channel->received())
      if (has_id(m, "sig", id))
        if (const ds::Value* d = entry(m, "data")) out.push_back(*d);
    return out;
  }
};

// ["topic", ...] items of a signals stream whose topic is `topic`.
inline size_t count_topic(const std::vector<ds::Value>& items, const std::string& topic) {
  size_t n = 0;
  for (const auto& i : items)
    if (i.is_array() && !i.array.empty() && i.array[0].is_text(topic)) ++n;
  return n;
}

inline ds::Value err_code(const ds::Value& reply) {
  const ds::Value* d = entry(reply, "data");
  const ds::Value* c = d ? entry(*d, "code") : nullptr;
  return c ? *c : ds::null_value();
}
inline std::string err_msg(const ds::Value& reply) {
  const ds::Value* d = entry(reply, "data");
  const ds::Value* m = d ? entry(*d, "msg") : nullptr;
  return m && m->is_text() ? m->text : std::string();
}
inline ds::Value ack_data(const ds::Value& reply) {
  const ds::Value* d = entry(reply, "ack") ? entry(reply, "data") : nullptr;
  return d ? *d : ds::null_value();
}

}  // namespace appbase::testing
