// RpcError: the error of every operation of the app protocol client, with one
// display text per kind. The texts are shown to users and passed on by callers
// unchanged ("disconnected from quor-core", "rpc error 403: ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/guarded.h"

namespace quor {

struct RpcError {
  enum class Kind { Io, CborEncode, CborDecode, BadVersion, OversizedFrame, Remote, NoData, Decode, Timeout, Disconnected };

  Kind kind = Kind::Io;
  std::string text;                  // Io, CborEncode, CborDecode: description; Remote: msg; Decode: text
  int64_t code = 0;                  // Remote
  uint8_t version = 0;               // BadVersion: the header byte received
  uint32_t length = 0;               // OversizedFrame: the announced body length
  std::chrono::milliseconds timeout{0};  // Timeout

  static RpcError io(std::string description) { return {Kind::Io, std::move(description)}; }
  static RpcError io_errno(int err);  // description of a system error number
  static RpcError end_of_stream() { return io("unexpected end of stream"); }
  static RpcError cbor_encode(std::string d) { return {Kind::CborEncode, std::move(d)}; }
  static RpcError cbor_decode(std::string d) { return {Kind::CborDecode, std::move(d)}; }
  static RpcError bad_version(uint8_t v) {
    RpcError e;
    e.kind = Kind::BadVersion;
    e.version = v;
    return e;
  }
  static RpcError oversized_frame(uint32_t n) {
    RpcError e;
    e.kind = Kind::OversizedFrame;
    e.length = n;
    return e;
  }
  static RpcError remote(int64_t code, std::string msg) {
    RpcError e{Kind::Remote, std::move(msg)};
    e.code = code;
    return e;
  }
  static RpcError no_data() { return of(Kind::NoData); }
  static RpcError decode(std::string t) { return {Kind::Decode, std::move(t)}; }
  static RpcError timed_out(std::chrono::milliseconds d) {
    RpcError e;
    e.kind = Kind::Timeout;
    e.timeout = d;
    return e;
  }
  static RpcError disconnected() { return of(Kind::Disconnected); }
  static RpcError of(Kind k) {
    RpcError e;
    e.kind = k;
    return e;
  }

  // "io: {}", "cbor encode: {}", "cbor decode: {}", "unexpected frame version 0x{:x}",
  // "frame too large ({} bytes)", "rpc error {}: {}", "rpc returned no data",
  // "decode: {}", "request timed out after {}s", "disconnected from quor-core".
  std::string display() const;
  // Kind name and payload, e.g. Remote { code: 404, msg: "gone" }.
  std::string debug() const;
};

// The one poisoned-lock exception (platform/guarded.h).
using PoisonedLock = platform::PoisonedLock;

}  // namespace quor
