/*
 * Renders an RpcError as text in two forms, picking the fields that belong to its kind: display()
 * gives the message for users, debug() the kind's name with its payload. io_errno builds an Io
 * error from a system error number. The display texts are compared literally by the tests.
 */
#include "quor-sdk/rpc_error.h"

#include <cstdio>
#include <cstring>

#include "platform/quote.h"

namespace quor {

RpcError RpcError::io_errno(int err) {
  char buf[128];
  // GNU strerror_r returns the text, which may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  // Error 32 gives "Broken pipe (os error 32)", which display() then prefixes with "io: ".
  return io(std::string(s) + " (os error " + std::to_string(err) + ")");
}

std::string RpcError::display() const {
  switch (kind) {
    case Kind::Io: return "io: " + text;
    case Kind::CborEncode: return "cbor encode: " + text;
    case Kind::CborDecode: return "cbor decode: " + text;
    case Kind::BadVersion: {
      char buf[48];
      snprintf(buf, sizeof buf, "unexpected frame version 0x%x", version);
      return buf;
    }
    case Kind::OversizedFrame: return "frame too large (" + std::to_string(length) + " bytes)";
    case Kind::Remote: return "rpc error " + std::to_string(code) + ": " + text;
    case Kind::NoData: return "rpc returned no data";
    case Kind::Decode: return "decode: " + text;
    case Kind::Timeout:
      // The cast drops the fraction: 1999 ms reads "1s" and 50 ms reads "0s". debug() keeps the
      // milliseconds.
      return "request timed out after " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s";
    case Kind::Disconnected: return "disconnected from quor-core";
  }
  // Reached just when kind holds a value outside the enumeration.
  return "unknown rpc error";
}

std::string RpcError::debug() const {
  auto quoted = [](const std::string& s) { return platform::quote_text(s); };
  switch (kind) {
    case Kind::Io: return "Io(" + quoted(text) + ")";
    case Kind::CborEncode: return "CborEncode(" + quoted(text) + ")";
    case Kind::CborDecode: return "CborDecode(" + quoted(text) + ")";
    case Kind::BadVersion: return "BadVersion(" + std::to_string(version) + ")";
    case Kind::OversizedFrame: return "OversizedFrame(" + std::to_string(length) + ")";
    case Kind::Remote: return "Remote { code: " + std::to_string(code) + ", msg: " + quoted(text) + " }";
    case Kind::NoData: return "NoData";
    case Kind::Decode: return "Decode(" + quoted(text) + ")";
    case Kind::Timeout: return "Timeout(" + std::to_string(timeout.count()) + "ms)";
    case Kind::Disconnected: return "Disconnected";
  }
  return "Unknown";
}

}  // namespace quor
