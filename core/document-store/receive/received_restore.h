// Restores received from peers: an edit whose update is {"$restore": true}
// and whose prev names the tombstone (the deleting edit, the id of the trash
// group). It is judged as a deletion of the document, may bring back only the
// group its own root was deleted in, and returns every document of the group
// from the trash.
#pragma once

#include <cstdint>
#include <vector>

#include "document-store/errors.h"
#include "document-store/received.h"
#include "document-store/store.h"
#include "platform/result.h"

namespace ds {

// Called by apply_received_edit with the root's lock held.
platform::Result<InboundOutcome, StoreError> apply_received_restore(DocumentStore& store, const Hash32& hash,
                                                                    const Document& envelope, const Hash32& root,
                                                                    int64_t received_at, Bytes bytes,
                                                                    std::vector<SignatureEntry> signatures);

}  // namespace ds
