// The reply of the tessra:// scheme: a status, ordered headers (lower-case names) and a body.
// The webview shell or the loopback media server turns it into its wire form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessra::files {

struct Response {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names are lower case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Logs "[tessra://] <status> <message>" and answers it as text/plain, without content-length.
Response text_response(uint16_t status, std::string_view message);

// 200 with content-type and content-length.
Response bytes_response(std::string body, std::string content_type);

}  // namespace tessra::files
