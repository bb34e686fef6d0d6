/*
 * The first call looks up QUOR_SYNC_LOG and keeps the answer; later changes to the variable go
 * unseen.
 */
#include "quor-sdk/sync/sync_log.h"

#include <cstdlib>

namespace quor {

bool sync_log_enabled() {
  static const bool enabled = std::getenv("QUOR_SYNC_LOG") != nullptr;
  return enabled;
}

}  // namespace quor
