/*
 * Makes a directory tree and reports failure as the system's error text.
 */
#include "tessra/backend/shell/backend_common.h"

#include <system_error>

namespace tessra::shell {

platform::Result<void, std::string> make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 & ~umask
  if (ec) return platform::fail(ec.message());
  // A second look, so success means the path is a directory now.
  if (!std::filesystem::is_directory(dir, ec)) {
    return platform::fail(std::make_error_code(std::errc::not_a_directory).message());
  }
  return {};
}

}  // namespace tessra::shell
