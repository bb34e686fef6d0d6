/*
 * Runs an endpoint's work as a spawned task and turns an exception that escapes it into a 500
 * reply.
 */
#include "quor-app-base/method_task.h"

#include <exception>
#include <utility>

#include "platform/runtime.h"

namespace appbase {

void run_task(quor::RpcResponder responder, std::function<void(const quor::RpcResponder&)> work,
              const std::string& name) {
  // The task may run after the caller has returned, so it owns a copy of the name.
  platform::spawn([name, responder = std::move(responder), work = std::move(work)] {
    try {
      work(responder);
    } catch (const std::exception& e) {
      responder.reply_error(500, name.empty() ? std::string("internal error: ") + e.what() : name + ": " + e.what());
    } catch (...) {
      responder.reply_error(500, name.empty() ? std::string("internal error") : name + ": internal error");
    }
  });
}

}  // namespace appbase
