// Feeds arbitrary bytes, as one frame from the core or from a peer, through
// every reader of received messages: the frame reader, the peer record
// decoder, the value readers, the client's reply routing and the server's
// dispatch. None of them may crash, hang or answer a message twice.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "document-store/cbor.h"
#include "quor-sdk/frames.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/rpc_server.h"
#include "quor-sdk/value_readers.h"

namespace {

quor::FrameSink counting_sink(int* count) {
  return [count](const ds::Value&) -> platform::Result<void, quor::RpcError> {
    (*count)++;
    return {};
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The frame reader over a socket pair; bodies above 64 KiB are left out so
  // that the whole input fits in the socket buffer.
  if (size <= 65536) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      if (size) (void)!write(sv[0], data, size);
      shutdown(sv[0], SHUT_WR);
      for (int i = 0; i < 4; i++)
        if (!quor::read_frame(sv[1])) break;
      close(sv[0]);
      close(sv[1]);
    }
  }

  auto v = ds::decode_cbor_item(std::span<const uint8_t>(data, size));
  if (!v) return 0;
  const ds::Value& value = *v;
  (void)quor::PeerRecord::from_value(value);
  (void)quor::value_as_u64(value);
  (void)quor::value_as_text(value);
  (void)quor::describe_value(value);

  int client_sent = 0;
  quor::RpcClient client(counting_sink(&client_sent));
  auto sub = client.subscribe("signals", ds::array_value());
  client.dispatch_response(value);

  quor::RpcServer server;
  int answers = 0;
  server.register_method("m", [&answers](quor::RpcRequest, quor::RpcResponder r) {
    r.reply_ack(ds::null_value());
    r.reply_fin();
    answers++;
  });
  int sent = 0;
  uint64_t s = server.add_session();
  server.dispatch(value, counting_sink(&sent), s);
  // One reply at most per message, whatever it held.
  if (sent > 1 || answers > 1) abort();
  return 0;
}
