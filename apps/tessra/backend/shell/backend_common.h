// Steps of the backend start: the state directory, the stores and the services they need.
#pragma once
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace tessra::shell {

// Creates dir with its missing parents, mode 0777 before the umask; an existing directory
// is fine. The system's error text on failure.
platform::Result<void, std::string> make_dirs(const std::filesystem::path& dir);

}  // namespace tessra::shell
