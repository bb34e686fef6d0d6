// Contact requests between two real cores that meet only through the test
// relay: accept, decline, a forged certificate, and join mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "quor-core/testing/quor_test_client.h"
#include "quor-core/tests/test_relay/relayed_cores.h"

using namespace quor_test;

namespace {

class ContactRequests : public RelayedCores {
 protected:
  // Both cores up, on the relay, their admin apps following signals.
  void start_on_relay() {
    start_both();
    for (auto& n : n_) {
      ASSERT_TRUE(wait_relay_transport(n)) << n.core->output();
      n.app->send_request("signals");
    }
  }

  // n's card: a certificate map whose data is n's export document.
  Bytes card_of(Node& n) { return CborOut().begin_map().text("data").bytes(export_of(n)).end().data(); }

  std::optional<CborIn> send_request(Node& from, Node& to, const Bytes& meta = {}) {
    Bytes args = meta.empty() ? array_of({b_(from.uid), b_(card_of(to))})
                              : array_of({b_(from.uid), b_(card_of(to)), b_(meta)});
    return from.app->call("identity.contact.request.send", args);
  }

  size_t pending(Node& n) {
    auto l = n.app->call("identity.contact.request.list");
    return l ? l->count("data").value_or(99) : 99;
  }

  bool has_contact(Node& n, const Bytes& uid) {
    auto l = n.app->call("identity.contact.list", array_of({b_(n.uid)}));
    for (size_t i = 0; l && i < l->count("data").value_or(0); i++)
      if (l->bytes("data." + std::to_string(i) + ".uid") == uid) return true;
    return false;
  }
};

Bytes join_meta() { return CborOut().begin_map().text("type").text("join-identity").end().data(); }

}  // namespace

TEST_F(ContactRequests, AcceptedRequestMakesMutualContactsThatConnectThroughTheRelay) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  start_on_relay();
  Node& a = n_[0];
  Node& b = n_[1];
  auto sent = send_request(a, b);
  ASSERT_TRUE(sent && sent->boolean("data").value_or(false)) << (sent ? sent->raw().size() : 0);
  ASSERT_TRUE(wait_signal(b, "contactRequest")) << b.core->output() << lab_->relay()->output();
  auto l = b.app->call("identity.contact.request.list");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->count("data"), 1u);
  EXPECT_EQ(l->bytes("data.0.luid"), b.uid);
  EXPECT_EQ(l->bytes("data.0.ruid"), a.uid);
  EXPECT_EQ(l->text("data.0.name"), "alice");
  EXPECT_EQ(l->count("data.0.signers"), 1u);
  EXPECT_FALSE(l->has("data.0.meta"));

  auto acc = b.app->call("identity.contact.request.accept", array_of({b_(b.uid), b_(a.uid)}));
  ASSERT_TRUE(acc && acc->boolean("data").value_or(false));
  ASSERT_TRUE(wait_signal(a, "contactRequestAccepted")) << a.core->output();
  EXPECT_TRUE(has_contact(a, b.uid));
  EXPECT_TRUE(has_contact(b, a.uid));
  EXPECT_EQ(pending(b), 0u);
  EXPECT_EQ(b.app->call("nearby.list")->count("data"), 0u);  // no meta: no nearby entry
  // The contacts connect on their own (both know each other's relay transport).
  ASSERT_TRUE(a.app->call("connection.check"));
  ASSERT_TRUE(wait_notice(a, true, 30000)) << a.core->output();
  ASSERT_TRUE(wait_notice(b, true, 30000)) << b.core->output();
  auto again = b.app->call("identity.contact.request.accept", array_of({b_(b.uid), b_(a.uid)}));
  EXPECT_EQ(again->integer("data.code"), 356);
}

TEST_F(ContactRequests, DeclinedRequestIsAnsweredAndLeavesNothingBehind) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  start_on_relay();
  Node& a = n_[0];
  Node& b = n_[1];
  ASSERT_TRUE(send_request(a, b));
  ASSERT_TRUE(wait_signal(b, "contactRequest")) << b.core->output();
  auto bad = b.app->call("identity.contact.request.decline", array_of({b_(b.uid), b_(Bytes(31, 1))}));
  EXPECT_EQ(bad->integer("data.code"), 345);
  EXPECT_EQ(bad->text("data.msg"), "Invalid ruid.");
  auto d = b.app->call("identity.contact.request.decline", array_of({b_(b.uid), b_(a.uid)}));
  ASSERT_TRUE(d && d->boolean("data").value_or(false));
  ASSERT_TRUE(wait_signal(a, "contactRequest.rejected")) << a.core->output();
  EXPECT_TRUE(b.core->wait_output("Declining contact request (informing requester) and closing connection"));
  EXPECT_EQ(pending(b), 0u);
  EXPECT_FALSE(has_contact(a, b.uid));
  EXPECT_FALSE(has_contact(b, a.uid));
  auto ids = b.app->call("identity.list");
  EXPECT_EQ(ids->count("data"), 1u);  // alice was not stored
  auto again = b.app->call("identity.contact.request.decline", array_of({b_(b.uid), b_(a.uid)}));
  EXPECT_EQ(again->integer("data.code"), 356);
  EXPECT_EQ(again->text("data.msg"), "No such contact request found.");
}

TEST_F(ContactRequests, RequestWithAForgedCertificateIsRefusedAndNeverListed) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  start_on_relay();
  Node& a = n_[0];
  Node& b = n_[1];
  Bytes card_b = card_of(b);
  // A's private key no longer matches the public key its certificate names:
  // whatever it signs is a forgery of that identity.
  a.app.reset();
  a.core.reset();
  auto db = read_file(a.dir + "/quor_identity_db.cbor");
  ASSERT_TRUE(db);
  // The key "privkey" and the head of its 64-byte string; the seed follows.
  const Bytes key{0x67, 'p', 'r', 'i', 'v', 'k', 'e', 'y', 0x58, 0x40};
  auto at = std::search(db->begin(), db->end(), key.begin(), key.end());
  ASSERT_NE(at, db->end());
  (*db)[static_cast<size_t>(at - db->begin()) + key.size()] ^= 0x5A;
  FILE* f = fopen((a.dir + "/quor_identity_db.cbor").c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(db->data(), 1, db->size(), f);
  fclose(f);
  start(a);
  ASSERT_TRUE(wait_relay_transport(a)) << a.core->output();
  a.app->send_request("signals");
  auto sent = a.app->call("identity.contact.request.send", array_of({b_(a.uid), b_(card_b)}));
  ASSERT_TRUE(sent && sent->boolean("data").value_or(false));
  ASSERT_TRUE(b.core->wait_output("Contact request cert signature does not verify")) << b.core->output();
  // The refusal ends the link at once: the sender hears that its request failed.
  EXPECT_TRUE(wait_signal(a, "contactRequest.failed")) << a.core->output();
  EXPECT_EQ(pending(b), 0u);
  EXPECT_FALSE(wait_signal(b, "contactRequest", 1000));
  EXPECT_EQ(b.app->call("identity.list")->count("data"), 1u);
}

// A card whose signers are not the keys of whoever answers at its address
// (a relay that sends the session elsewhere, a server posing as the asked
// identity) gets no contact: the request never goes out and the sender hears
// why. The genuine card then still works through the relay.
TEST_F(ContactRequests, AnswerFromAKeyNotOnTheCardIsRefusedAndNeverListed) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  start_on_relay();
  Node& a = n_[0];
  Node& b = n_[1];
  auto b_key_of = CborIn(export_of(b)).bytes("signers.0.pubkey");
  auto a_key_of = CborIn(export_of(a)).bytes("signers.0.pubkey");
  ASSERT_TRUE(b_key_of && a_key_of);
  const Bytes b_key = *b_key_of, other_key = *a_key_of;
  // Bob's card with another key in place of bob's own.
  Bytes doc = export_of(b);
  auto at = std::search(doc.begin(), doc.end(), b_key.begin(), b_key.end());
  ASSERT_NE(at, doc.end());
  std::copy(other_key.begin(), other_key.end(), at);
  Bytes forged = CborOut().begin_map().text("data").bytes(doc).end().data();

  auto sent = a.app->call("identity.contact.request.send", array_of({b_(a.uid), b_(forged)}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->integer("data.code"), 352) << a.core->output();
  EXPECT_EQ(sent->text("data.msg"), "The side that answered holds no key of the card.");
  EXPECT_FALSE(wait_signal(b, "contactRequest", 2000));
  EXPECT_EQ(pending(b), 0u);
  EXPECT_FALSE(has_contact(a, b.uid));
  EXPECT_EQ(a.app->call("identity.list")->count("data"), 1u);  // bob was not stored

  auto genuine = send_request(a, b);
  ASSERT_TRUE(genuine && genuine->boolean("data").value_or(false)) << a.core->output();
  ASSERT_TRUE(wait_signal(b, "contactRequest")) << b.core->output();
  auto acc = b.app->call("identity.contact.request.accept", array_of({b_(b.uid), b_(a.uid)}));
  ASSERT_TRUE(acc && acc->boolean("data").value_or(false));
  ASSERT_TRUE(wait_signal(a, "contactRequestAccepted")) << a.core->output();
  EXPECT_TRUE(has_contact(a, b.uid));
}

// A request that cannot reach the other side is an error its sender sees, not
// an acknowledgement followed by silence.
TEST_F(ContactRequests, RequestThatCannotBeDeliveredIsAnError) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  start_on_relay();
  Node& a = n_[0];
  Node& b = n_[1];
  auto b_key = CborIn(export_of(b)).bytes("signers.0.pubkey");
  ASSERT_TRUE(b_key);
  // Bob's uid and key, at an address of the relay host where nothing listens.
  Bytes doc = CborOut()
                  .begin_map()
                  .text("uid").bytes(b.uid)
                  .kv("name", "bob")
                  .text("signers").begin_array().begin_map().text("pubkey").bytes(*b_key).end().end()
                  .text("hosts").begin_array().begin_map()
                  .text("host_id").bytes(b.hid)
                  .text("transports").begin_array().text("quor://10.91.0.1:40009").end()
                  .end().end()
                  .end()
                  .data();
  Bytes card = CborOut().begin_map().text("data").bytes(doc).end().data();
  auto sent = a.app->call("identity.contact.request.send", array_of({b_(a.uid), b_(card)}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->integer("data.code"), 353) << a.core->output();
  EXPECT_EQ(sent->text("data.msg"), "The link closed before the contact request was delivered.");
  EXPECT_EQ(pending(b), 0u);
}

TEST_F(ContactRequests, JoinRequestNeedsJoinModeAndThenClaimsTheSigner) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  start_on_relay();
  Node& a = n_[0];  // holds the identity
  Node& b = n_[1];  // the new device
  ASSERT_TRUE(send_request(b, a, join_meta()));
  ASSERT_TRUE(wait_signal(b, "contactRequest.rejected")) << b.core->output() << a.core->output();
  EXPECT_TRUE(a.core->wait_output("join-identity request rejected: join mode not enabled for 'alice'"));
  EXPECT_EQ(pending(a), 0u);

  auto en = a.app->call("identity.join.enable", array_of({b_(a.uid)}));
  ASSERT_TRUE(en && en->has("ack"));
  ASSERT_TRUE(send_request(b, a, join_meta()));
  ASSERT_TRUE(wait_signal(a, "contactRequest")) << a.core->output();
  auto l = a.app->call("identity.contact.request.list");
  ASSERT_EQ(l->count("data"), 1u);
  EXPECT_EQ(l->bytes("data.0.meta"), join_meta());
  auto acc = a.app->call("identity.contact.request.accept", array_of({b_(a.uid), b_(b.uid)}));
  ASSERT_TRUE(acc && acc->boolean("data").value_or(false));
  EXPECT_TRUE(a.core->wait_output("join-identity: Added 1 signer(s) from joining device"));
  ASSERT_TRUE(wait_signal(b, "contactRequestAccepted")) << b.core->output();
  EXPECT_TRUE(b.core->wait_output("join-identity: Claimed signer in identity 'alice'"));
  EXPECT_TRUE(b.core->wait_output("join-identity: Now acting as 'alice'"));
  // A's identity holds both signers; B holds A's identity with its own key, and
  // not its old identity; no contact was made.
  auto ga = a.app->call("identity.get", array_of({b_(a.uid)}));
  EXPECT_EQ(ga->count("data.signers"), 2u);
  EXPECT_FALSE(has_contact(a, b.uid));
  auto ids = b.app->call("identity.list");
  ASSERT_EQ(ids->count("data"), 1u);
  EXPECT_EQ(ids->bytes("data.0.uid"), a.uid);
  EXPECT_EQ(ids->boolean("data.0.privkey"), true);
  // B signs as alice now, with a signature A verifies.
  Bytes hash(32, 7);
  auto sig = b.app->call("identity.sign", array_of({b_(a.uid), b_(hash), b_(Bytes(8, 1))}));
  ASSERT_TRUE(sig && sig->has("ack")) << b.core->output();
}

// A requester that describes itself in its meta is kept in the acceptor's
// nearby table, with the address of its first transport.
TEST_F(ContactRequests, AcceptedRequestWithRequesterMetaAddsANearbyEntry) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  start_on_relay();
  Node& a = n_[0];
  Node& b = n_[1];
  const Bytes pubkey(32, 9), hid(32, 3), sid(32, 4);
  Bytes who = CborOut()
                  .begin_map()
                  .kv("name", "alice-desk")
                  .text("uid").bytes(a.uid)
                  .text("pubkey").bytes(pubkey)
                  .text("hid").bytes(hid)
                  .text("sid").bytes(sid)
                  .text("transports").begin_array().text("quor://10.1.2.3:4567").end()
                  .end()
                  .data();
  Bytes meta = CborOut().begin_map().text("data").bytes(who).end().data();
  ASSERT_TRUE(send_request(a, b, meta));
  ASSERT_TRUE(wait_signal(b, "contactRequest")) << b.core->output();
  EXPECT_EQ(b.app->call("nearby.list")->count("data"), 0u);
  auto acc = b.app->call("identity.contact.request.accept", array_of({b_(b.uid), b_(a.uid)}));
  ASSERT_TRUE(acc && acc->boolean("data").value_or(false));
  ASSERT_TRUE(wait_signal(a, "contactRequestAccepted")) << a.core->output();
  auto l = b.app->call("nearby.list");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->count("data"), 1u) << b.core->output();
  EXPECT_EQ(l->text("data.0.type"), "contactReq");
  EXPECT_EQ(l->text("data.0.name"), "alice-desk");
  EXPECT_EQ(l->bytes("data.0.ruid"), a.uid);
  EXPECT_EQ(l->bytes("data.0.rhid"), hid);
  EXPECT_EQ(l->bytes("data.0.rsid"), sid);
  EXPECT_EQ(l->bytes("data.0.pubkey"), pubkey);
  EXPECT_TRUE(has_contact(b, a.uid));
}
