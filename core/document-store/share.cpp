/*
 * Decides who may receive a document and computes the access keys that members and contexts hold.
 * share_allows and share_has_token read the `share` entry through share_map. On the member side,
 * append_member_access_keys gets a list from a hook or from members_of, finds the requester and
 * expands the role with member_access_keys. Identities are compared as lower-case hex text there,
 * so uids are brought to that form first. Nothing here changes a document.
 */
#include "document-store/share.h"

#include <algorithm>
#include <unordered_set>

#include "document-store/json_form.h"

namespace ds {

namespace {

// Gives null both when the entry is missing and when it is not a map, so callers treat the two
// alike. The pointer refers into `doc` and is good only as long as the document is.
const Map* share_map(const Document& doc) {
  const Value* share = doc.get("share");
  return share && share->is_map() ? &share->map : nullptr;
}

bool is_lower_hex_uid(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Byte strings of any length are converted, while text must already be 64 lower-case digits.
// Upper-case text is not folded but gives no uid.
std::optional<std::string> uid_hex_of(const Value& v) {
  if (v.is_bytes()) return to_hex(v.bytes);
  if (v.is_text() && is_lower_hex_uid(v.text)) return v.text;
  return std::nullopt;
}

std::string key_without_role(const std::string& prefix, const Hash32& id) {
  return prefix + "_" + to_hex(std::span<const uint8_t>(id));
}

}  // namespace

bool share_allows(std::span<const uint8_t> requester, const Hash32& local_uid, const Document& doc) {
  // 0x2A is the character "*", so only a requester of exactly this one byte is the wildcard.
  if (requester.size() == 1 && requester[0] == 0x2A) return true;
  const Value* uid = doc.get("uid");
  if (uid && uid->is_bytes() && std::equal(uid->bytes.begin(), uid->bytes.end(), requester.begin(), requester.end()))
    return true;
  // The length is tested first because this form of std::equal takes its count from the requester
  // alone and would read past the 32 bytes of local_uid for a longer one.
  if (requester.size() == 32 && std::equal(requester.begin(), requester.end(), local_uid.begin())) return true;
  const Map* share = share_map(doc);
  if (!share) return false;
  // Only the presence of the key counts; its value is not looked at.
  if (map_get(*share, "public")) return true;
  const Value* users = map_get(*share, "users");
  if (!users || !users->is_map()) return false;
  return map_get(users->map, to_hex(requester)) != nullptr;
}

bool share_has_token(const std::vector<std::string>& texts, const Document& doc) {
  if (texts.empty()) return false;
  const Map* share = share_map(doc);
  if (!share) return false;
  const Value* tokens = map_get(*share, "tokens");
  if (!tokens || !tokens->is_array()) return false;
  std::unordered_set<std::string> wanted(texts.begin(), texts.end());
  for (const Value& t : tokens->array) {
    if (t.is_text() && wanted.count(t.text)) return true;
  }
  return false;
}

bool share_refers_to_parent(const Document& doc) {
  const Map* share = share_map(doc);
  if (!share) return false;
  const Value* ref = map_get(*share, "ref");
  return ref && ref->is_text("parent");
}

bool share_member_match(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  std::unordered_set<std::string> in_b(b.begin(), b.end());
  return std::any_of(a.begin(), a.end(), [&](const std::string& s) { return in_b.count(s) > 0; });
}

std::optional<std::vector<Member>> members_of(const Document& doc, const MemberSpec& spec) {
  const Value* list = doc.get(spec.field);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<Member> members;
  for (const Value& el : list->array) {
    if (el.is_map()) {
      const Value* id = map_get(el.map, spec.id_key);
      auto hex = id ? uid_hex_of(*id) : std::nullopt;
      if (!hex) continue;
      Member m{std::move(*hex), std::nullopt};
      if (spec.role_key) {
        const Value* role = map_get(el.map, *spec.role_key);
        // A role that is not text is treated as no role: the member stays in the list but later
        // gets only the key without a role.
        if (role && role->is_text()) m.role = role->text;
      }
      members.push_back(std::move(m));
    } else if (auto hex = uid_hex_of(el)) {
      members.push_back({std::move(*hex), std::nullopt});
    }
  }
  // An empty list is reported as nothing, so callers have one case to test for.
  if (members.empty()) return std::nullopt;
  return members;
}

std::vector<std::string> context_access_keys(const std::optional<Hash32>& id, const std::string& prefix,
                                             const std::vector<std::string>& roles) {
  if (!id) return {};
  const std::string base = key_without_role(prefix, *id);
  if (roles.empty()) return {base};
  std::vector<std::string> keys;
  for (const auto& r : roles) keys.push_back(base + ":" + r);
  return keys;
}

std::vector<std::string> member_access_keys(const std::optional<std::string>& role, const std::string& prefix,
                                            const Hash32& id, const std::vector<std::string>& roles) {
  const std::string base = key_without_role(prefix, id);
  // Returning here for empty `roles` also keeps `roles.end() - 1` below valid.
  if (!role || roles.empty()) return {base};
  auto it = std::find(roles.begin(), roles.end(), *role);
  if (it == roles.end()) it = roles.end() - 1;
  std::vector<std::string> keys;
  // With roles owner, admin, member, the role "admin" gives the keys ending in ":admin" and
  // ":member". An unlisted "guest" starts at the last entry and gives ":member" alone.
  for (; it != roles.end(); ++it) keys.push_back(base + ":" + *it);
  return keys;
}

void append_member_access_keys(const std::string& requester_hex, const Document& doc, const Hash32& id,
                               const std::string& prefix, const MemberSpec& spec, const MemberHook* hook,
                               std::vector<std::string>& out) {
  std::optional<std::vector<Member>> members;
  // Both tests are needed: the pointer may be null, and the std::function it points to may be
  // empty, in which case calling it would throw. A hook that returns an empty list, unlike one
  // that returns nothing, does not fall back to members_of.
  if (hook && *hook) members = (*hook)(doc);
  if (!members) members = members_of(doc, spec);
  if (!members) return;
  for (const Member& m : *members) {
    if (m.uid_hex == requester_hex) {
      auto keys = member_access_keys(m.role, prefix, id, spec.roles);
      out.insert(out.end(), keys.begin(), keys.end());
      // Only the first entry for the requester counts; a second entry with another role adds no
      // keys.
      return;
    }
  }
}

}  // namespace ds
