// How the transfer side tells the rest of the backend: one signal (topic,
// payload) on the backend's signal bus.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "document-store/value.h"

namespace tessra::transfer {

// May be empty: the signals are then dropped.
using EmitFn = std::function<void(const std::string& topic, std::vector<ds::Value> payload)>;

}  // namespace tessra::transfer
