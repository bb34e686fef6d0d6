// Share resolution: may this document be sent to this remote viewer?
//
// The answer comes from the document's own `share` entry, its author and hash,
// the access tokens the viewer holds, the `share` of its ancestors when the
// document inherits (`share.ref` = "parent"), and last from an optional
// resolver an application may install in the store. Nothing here writes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "document-store/errors.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

// The hook installed in DocumentStore::share_resolver. It is asked only
// about the document being resolved, never about an ancestor.
class ShareResolver {
 public:
  virtual ~ShareResolver() = default;
  // `share` is the document's own `share` entry, or null when it has none.
  virtual bool resolve(const Value* share, std::span<const uint8_t> viewer, const Hash32& hash,
                       const Document& doc) = 0;
};

// Loads a stored document by hash: nothing when there is none, an error when
// storage fails.
using ParentLoader = std::function<platform::Result<std::optional<Document>, StoreError>(const Hash32&)>;
// The access tokens that grant a document (its hash, its type name or none).
using TokenSource =
    std::function<std::vector<std::string>(const Document&, const Hash32&, const std::optional<std::string>&)>;

// What the store knows about one viewer for one request; read-only while the
// request's checks run.
struct ShareContext {
  std::vector<std::string> held_tokens;  // the viewer's own user token first, unless sorted
  // held_tokens is sorted without repeats (store_peer_query's form): looked
  // up by binary search rather than through a set built per document.
  bool held_sorted = false;
  std::shared_ptr<ShareResolver> share_resolver;
  ParentLoader fetch_parent;
  TokenSource token_source;
};

// The check of one document against its own entries; never waits, never fails.
bool share_check(std::span<const uint8_t> viewer, const Hash32& hash, const Document& doc, const ShareContext& ctx);

// The document itself, then its inheriting ancestors (a cycle is climbed
// once), then the resolver. A storage failure while loading an ancestor is
// returned, so a caller never mistakes it for "not shared".
// `fetch_parent`, when given, loads the ancestors instead of the context's
// loader (a caller holding the parents it has just read).
platform::Result<bool, StoreError> resolve_share(std::span<const uint8_t> viewer, const Hash32& hash,
                                                 const Document& doc, const ShareContext& ctx,
                                                 const ParentLoader* fetch_parent = nullptr);

}  // namespace ds
