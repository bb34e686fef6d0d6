// How every endpoint of the app base runs: its work as a task on the runtime,
// answered exactly once also when the work throws.
#pragma once

#include <functional>
#include <string>

#include "quor-sdk/rpc_server.h"

namespace appbase {

// Posts work; an exception that escapes it is answered 500 "<name>: <what>"
// (or "<name>: internal error"), or "internal error: <what>" ("internal
// error") without a name. The responder ignores answers after the first.
void run_task(quor::RpcResponder responder, std::function<void(const quor::RpcResponder&)> work,
              const std::string& name = {});

}  // namespace appbase
