// The RPC engine: lookup, framework errors, reply forms, cancellation, acl,
// unbuildable replies, and the client's ids and routing.
#include "quor-core/rpc/rpc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/testing/quor_test_client.h"

using quor_test::Bytes;
using quor_test::CborIn;
using quor_test::CborOut;

namespace {

// Messages captured from the send functions, shared by the server and client tests. Each test
// clears it first.
std::vector<Bytes> sent;
Bytes last_args;
bool fail_malloc = false;

// Copies the bytes, because the engine frees or reuses its buffer once send returns.
int capture(quor_rpc_request*, const uint8_t* d, size_t n) {
  sent.emplace_back(d, d + n);
  return 0;
}

// Stands in for the platform allocator so a test can make the engine run out of memory at a chosen
// moment.
void* maybe_malloc(size_t n) { return fail_malloc ? nullptr : malloc(n); }

// Keeps the args it was given, so a test can see what the engine passes when the message had none.
// 0x64 is the CBOR head of a four-byte text.
void version_handler(quor_rpc_request* req, const uint8_t* args, size_t len) {
  last_args.assign(args, args + len);
  const uint8_t text[] = {0x64, '8', '1', '6', '3'};
  quor_rpc_server_send_ack(req, text, sizeof text);
}

void open_handler(quor_rpc_request*, const uint8_t*, size_t) {}  // stays open

void error_handler(quor_rpc_request* req, const uint8_t*, size_t) { quor_rpc_server_error(req, 404, "nope"); }

// Memory fails only while the ack is being built. The engine must then fall back to its error
// reply, which needs no heap.
void starving_handler(quor_rpc_request* req, const uint8_t*, size_t) {
  fail_malloc = true;
  const uint8_t t[] = {0xF5};
  quor_rpc_server_send_ack(req, t, 1);
  fail_malloc = false;
}

// Gives its verdict before returning, so the request is already closed when receive comes back.
void deny_all(quor_rpc_request* req, const char*, const char*, quor_rpc_acl_done done) { done(req, false); }

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quor_platform_install_host_hooks();
    quor_platform_set_malloc(maybe_malloc);
    sent.clear();
    server_ = quor_rpc_server_create(nullptr, capture);
    quor_rpc_server_set_name(server_, "core-from-app");
    // The op keeps a bare pointer to these characters, so the string is static. 47 is the longest
    // name the engine accepts.
    static std::string long47(47, 'l');
    ops_ = {{"version", nullptr, nullptr, version_handler, nullptr},
            {"stream", nullptr, nullptr, open_handler, nullptr},
            {"fails", nullptr, nullptr, error_handler, nullptr},
            {"starve", nullptr, nullptr, starving_handler, nullptr},
            {long47.c_str(), nullptr, nullptr, version_handler, nullptr}};
    // The server links these very elements, so ops_ must not grow or be reassigned after this
    // loop.
    for (auto& op : ops_) quor_rpc_server_register_op(server_, &op);
  }
  // Puts the real allocator back so tests that follow do not depend on fail_malloc.
  void TearDown() override { quor_platform_set_malloc(malloc); }

  void receive(const Bytes& msg, quor_service_entry* svc = nullptr) {
    quor_rpc_server_receive(server_, nullptr, svc, msg.data(), msg.size());
  }
  // Counts the server's list directly, since a request left behind would not show in the messages
  // sent.
  int open_requests() const {
    int n = 0;
    for (quor_rpc_request* r = server_->requests; r; r = r->next) n++;
    return n;
  }

  quor_rpc_server* server_;
  std::vector<quor_rpc_op> ops_;
};

}  // namespace

TEST_F(RpcServerTest, VersionWithoutArgsGetsTheEmptyArrayAndItsAck) {
  receive(CborOut().begin_map().kv("op", "version").text("id").uint(7).end().data());
  ASSERT_EQ(sent.size(), 1u);
  // 0xBF and 0xFF enclose a map of open length. Inside are "data" with the handler's text and
  // "ack" with id 7, which fits in one byte.
  EXPECT_EQ(sent[0], (Bytes{0xBF, 0x64, 'd', 'a', 't', 'a', 0x64, '8', '1', '6', '3', 0x63, 'a', 'c', 'k', 0x07, 0xFF}));
  EXPECT_EQ(last_args, Bytes{0x80});
  EXPECT_EQ(open_requests(), 0);
}

TEST_F(RpcServerTest, FrameworkErrorsLeaveNothingOpen) {
  struct Case {
    // The lengths probe both sides of the 48-character limit: 47 is looked up and found or not, 48
    // is read but refused with 63, and 49 cannot be read, so no request is made.
    std::string op;
    int code;  // 0: the op's own ack; -1: no reply at all
  } cases[] = {
      {std::string(47, 'l'), 0},
      {std::string(47, 'x'), 8},
      {std::string(48, 'l'), 63},
      {std::string(49, 'l'), -1},
      {"fails", 404},
  };
  for (const auto& c : cases) {
    sent.clear();
    receive(quor_test::rpc_request(c.op, 5));
    if (c.code < 0) {
      EXPECT_TRUE(sent.empty()) << c.op.size();
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.op.size();
      CborIn r(sent[0]);
      if (c.code == 0) {
        EXPECT_EQ(r.integer("ack"), 5);
      } else {
        EXPECT_EQ(r.integer("err"), 5);
        EXPECT_EQ(r.integer("data.code"), c.code) << c.op;
      }
    }
    EXPECT_EQ(open_requests(), 0) << c.op;
  }
  // Neither "op" nor "end" is present, so there is nothing to answer.
  sent.clear();
  receive(CborOut().begin_map().kv("nothing", "here").end().data());
  EXPECT_TRUE(sent.empty());
}

// Without an id the caller cannot match an ack, so none is sent, yet an error still goes out with
// err 0. Both requests must be closed.
TEST_F(RpcServerTest, RequestsWithoutIdAckSilentlyButReportErrors) {
  receive(CborOut().begin_map().kv("op", "version").end().data());
  EXPECT_TRUE(sent.empty());
  receive(CborOut().begin_map().kv("op", "fails").end().data());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(CborIn(sent[0]).integer("err"), 0);
  EXPECT_EQ(open_requests(), 0);
}

TEST_F(RpcServerTest, CancelEndsOnlyTheRequestersOwnRequest) {
  quor_service_entry a{}, b{};
  // Both services use id 3, so only the service pointer tells the requests apart when b cancels.
  receive(quor_test::rpc_request("stream", 3), &a);
  receive(quor_test::rpc_request("stream", 3), &b);
  ASSERT_EQ(open_requests(), 2);
  receive(CborOut().begin_map().text("end").uint(3).end().data(), &b);
  ASSERT_EQ(open_requests(), 1);
  EXPECT_EQ(server_->requests->service, &a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(CborIn(sent[0]).integer("fin"), 3);
  // Emission reaches every open request of the op.
  const uint8_t word[] = {0x81, 0x61, 'x'};
  quor_rpc_server_emit(server_, "stream", word, sizeof word);
  EXPECT_EQ(CborIn(sent.back()).integer("sig"), 3);
  EXPECT_EQ(CborIn(sent.back()).text("data.0"), "x");
  EXPECT_EQ(open_requests(), 1);
}

// The refusal has to replace the handler's ack: one message, code 200, nothing left open.
TEST_F(RpcServerTest, AclRefusalAnswersPermissionDenied) {
  quor_rpc_server_set_acl(server_, deny_all);
  receive(quor_test::rpc_request("version", 9));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(CborIn(sent[0]).integer("data.code"), 200);
  EXPECT_EQ(CborIn(sent[0]).text("data.msg"), "Permission denied.");
  EXPECT_EQ(open_requests(), 0);
}

// The single message must be the 500 with the original id 11, not a shortened ack, and the request
// must be gone.
TEST_F(RpcServerTest, AReplyThatCannotBeBuiltAnswers500AndCloses) {
  receive(quor_test::rpc_request("starve", 11));
  ASSERT_EQ(sent.size(), 1u);
  CborIn r(sent[0]);
  EXPECT_EQ(r.integer("err"), 11);
  EXPECT_EQ(r.integer("data.code"), 500);
  EXPECT_EQ(open_requests(), 0);
  // An error text that is too long still ends the request.
  receive(quor_test::rpc_request("stream", 12));
  // 300 characters exceed the limit of 255, so the given code 400 is replaced by 500 along with
  // the text.
  quor_rpc_server_error(server_->requests, 400, std::string(300, 'e').c_str());
  EXPECT_EQ(CborIn(sent.back()).integer("data.code"), 500);
  EXPECT_EQ(open_requests(), 0);
}

namespace {

std::vector<std::string> got;
int client_send(quor_rpc_client_entry*, const uint8_t* d, size_t n) {
  sent.emplace_back(d, d + n);
  return 0;
}
// Names the reply by its flags; an ack is what remains when none of them is set.
void client_cb(quor_rpc_client_entry* e, void*, const uint8_t*, size_t) {
  got.push_back(e->err ? "err" : e->sig ? "sig" : e->fin ? "fin" : "ack");
}

}  // namespace

TEST(RpcClient, NumbersRequestsAndRoutesReplies) {
  quor_platform_install_host_hooks();
  sent.clear();
  got.clear();
  quor_rpc_client c;
  quor_rpc_client_init(&c, "peer", nullptr, client_send);
  quor_rpc_client_entry* e = quor_rpc_client_request(&c, "peers", nullptr, 0, client_cb, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, 1u);
  CborIn req(sent.back());
  // Null args must travel as an empty array, not as a missing key.
  EXPECT_EQ(req.text("op"), "peers");
  EXPECT_EQ(req.count("args"), 0u);

  // The extra key is written before the main one, so the ack case shows that precedence does not
  // depend on position in the message.
  auto reply = [&](const char* kind, uint32_t id, const char* extra = nullptr) {
    CborOut o;
    o.begin_map();
    if (extra) o.text(extra).uint(id);
    o.text(kind).uint(id).end();
    quor_rpc_client_receive(&c, nullptr, o.data().data(), o.data().size());
  };
  reply("sig", 1);
  reply("sig", 1);
  // Two partial replies leave the entry pending; the ack below removes it.
  EXPECT_EQ(quor_rpc_client_find_id(&c, 1), e);
  reply("ack", 1, "sig");  // ack wins over sig
  EXPECT_EQ(quor_rpc_client_find_id(&c, 1), nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{"sig", "sig", "ack"}));

  c.next_id = 0;  // after a wrap the next id is 1 again
  quor_rpc_client_entry* w = quor_rpc_client_request(&c, "x", nullptr, 0, client_cb, &c);
  EXPECT_EQ(w->id, 1u);
  // A missing callback is refused before an entry is made, so the pending list still holds just w.
  EXPECT_EQ(quor_rpc_client_request(&c, "x", nullptr, 0, nullptr, nullptr), nullptr);
  // The address of c served as the context of w above, so this must empty the list.
  quor_rpc_client_remove_by_context(&c, &c);
  EXPECT_EQ(c.pending, nullptr);
}
