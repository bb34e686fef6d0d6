/*
 * Turns a request body into a dispatched RPC message and carries the replies back as CBOR. A JSON
 * body first becomes bytes, then both body forms share the same decoder and reach the server with
 * a sink tied to the channel bound at that moment. Errors before dispatch return to the sender,
 * while encoding, size and channel errors go to whoever calls the sink. Log lines take a separate
 * path to stderr.
 */
#include "quor-app-base/bridge.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>

#include "document-store/cbor.h"
#include "quor-sdk/frames.h"

namespace appbase {

using platform::fail;

namespace {

// A JSON array of integers 0..255, or the reader's complaint.
platform::Result<ds::Bytes, std::string> json_byte_array(const nlohmann::json& j) {
  try {
    if (!j.is_array()) return fail("expected a sequence of bytes, got " + std::string(j.type_name()));
    ds::Bytes out;
    out.reserve(j.size());
    for (const auto& e : j) {
      // Floats are refused by type, not by value, so 5.0 fails just as 1.5 does.
      if (!e.is_number_integer()) return fail("invalid type: " + std::string(e.type_name()) + ", expected u8");
      // Signed and unsigned integers are read at their own width, so the range check and the error
      // text see the real number. Read as uint64_t, -1 would be reported as 18446744073709551615.
      if (e.is_number_unsigned()) {
        auto v = e.get<uint64_t>();
        if (v > 255) return fail("invalid value: integer `" + std::to_string(v) + "`, expected u8");
        out.push_back(static_cast<uint8_t>(v));
      } else {
        auto v = e.get<int64_t>();
        if (v < 0 || v > 255) return fail("invalid value: integer `" + std::to_string(v) + "`, expected u8");
        out.push_back(static_cast<uint8_t>(v));
      }
    }
    return out;
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace

platform::Result<void, std::string> MemoryChannel::send(const ds::Bytes& message) {
  auto m = messages_.lock();
  if (!m) return fail(m.error().message);
  (*m)->push_back(message);
  return {};
}

std::vector<ds::Value> MemoryChannel::received() const {
  // Copies under the lock and decodes after it is released, so a concurrent send does not wait for
  // the decoding.
  std::vector<ds::Bytes> copy;
  {
    auto m = platform::lock_or_throw(const_cast<platform::Guarded<std::vector<ds::Bytes>>&>(messages_));
    copy = *m;
  }
  std::vector<ds::Value> out;
  for (const auto& b : copy)
    if (auto v = ds::decode_cbor_item(b)) out.push_back(std::move(v.value()));
  return out;
}

// Counts stored messages, decodable or not, so it can exceed the size of received().
size_t MemoryChannel::count() const {
  auto m = platform::lock_or_throw(const_cast<platform::Guarded<std::vector<ds::Bytes>>&>(messages_));
  return m->size();
}

void RpcBridge::set_channel(std::shared_ptr<WindowChannel> channel) {
  auto c = platform::lock_or_throw(channel_);
  *c = std::move(channel);
}

platform::Result<void, std::string> RpcBridge::send(const RequestBody& body) {
  ds::Bytes bytes;
  if (const auto* raw = std::get_if<ds::Bytes>(&body)) {
    bytes = *raw;
  } else {
    auto b = json_byte_array(std::get<nlohmann::json>(body));
    if (!b) return fail("rpc_send: body wasn't raw bytes or a JSON byte array: " + b.error());
    bytes = std::move(b.value());
  }
  // The reader refuses nesting deeper than 256 levels and ignores what
  // follows the first item.
  auto message = ds::decode_cbor_item(bytes);
  if (!message) return fail("decode cbor: " + message.error());

  // The lock covers only this pointer copy. Holding it through dispatch would make set_channel
  // wait for whatever runs there.
  std::shared_ptr<WindowChannel> snapshot;
  {
    auto c = channel_.lock();
    if (!c) return fail(c.error().message);
    snapshot = **c;
  }
  // The sink owns its copy of the pointer, so a replaced channel lives on while an open request
  // still replies to it. A null copy is kept too: binding a channel later does not revive that
  // request's replies.
  quor::FrameSink sink = [snapshot](const ds::Value& reply) { return RpcBridge::reply(snapshot, reply); };
  server_->dispatch(message.value(), std::move(sink), session_);
  return {};
}

platform::Result<void, quor::RpcError> RpcBridge::reply(const std::shared_ptr<WindowChannel>& channel,
                                                        const ds::Value& message) {
  ds::Bytes bytes;
  try {
    bytes = quor::encode_value(message);
  } catch (const std::exception& e) {
    return fail(quor::RpcError::io("encode cbor: " + std::string(e.what())));
  }
  // The page's replies keep to the frame cap of every other road.
  if (bytes.size() > quor::MAX_FRAME_BODY)
    return fail(quor::RpcError::oversized_frame(static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX))));
  if (!channel) return {};
  if (auto r = channel->send(bytes); !r) return fail(quor::RpcError::io("channel send: " + r.error()));
  return {};
}

// An existing label is overwritten; callers that already got the old bridge keep it alive through
// their own pointer.
void BridgeRegistry::insert(const std::string& label, std::shared_ptr<RpcBridge> bridge) {
  auto b = platform::lock_or_throw(bridges_);
  (*b)[label] = std::move(bridge);
}

std::shared_ptr<RpcBridge> BridgeRegistry::get(const std::string& label) const {
  auto b = platform::lock_or_throw(bridges_);
  auto it = b->find(label);
  return it == b->end() ? nullptr : it->second;
}

platform::Result<std::string, std::string> write_webui_log(const RequestBody& body) {
  const auto* j = std::get_if<nlohmann::json>(&body);
  if (!j) return fail(std::string("webui_log expects JSON payload, got raw bytes"));
  // These defaults stand when a field is absent or has the wrong type, so {"msg": 5} logs
  // "[webui:log] " and is no error.
  std::string level = "log", msg, args;
  bool has_args = false;
  try {
    if (j->is_object()) {
      if (auto it = j->find("level"); it != j->end() && it->is_string()) level = it->get<std::string>();
      if (auto it = j->find("msg"); it != j->end() && it->is_string()) msg = it->get<std::string>();
      if (auto it = j->find("args"); it != j->end() && it->is_array()) {
        for (const auto& a : *it) {
          // The flag, not the text, decides on separators, so an empty string still counts as an
          // argument: ["", "a"] gives " a".
          if (has_args) args += ' ';
          has_args = true;
          // Strings go in without quotes, other values as compact JSON. The replace handler
          // substitutes invalid UTF-8, where the default one would throw and lose the line.
          args += a.is_string() ? a.get<std::string>() : a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
      }
    }
  } catch (const std::exception& e) {
    return fail("webui_log: " + std::string(e.what()));
  }
  std::string line = "[webui:" + level + "] " + msg;
  if (has_args) line += " " + args;
  std::fprintf(stderr, "%s\n", line.c_str());
  return line;
}

}  // namespace appbase
