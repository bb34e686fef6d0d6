// The sync log switch: refusals and pull steps are written to stderr only
// when it is on.
#pragma once

namespace quor {

// True when QUOR_SYNC_LOG is set (any value, the empty one too); read once.
bool sync_log_enabled();

}  // namespace quor
