/*
 * Builds the replies of the scheme: plain-text ones, also logged to stderr, and 200 replies that
 * carry bytes.
 */
#include "tessra/backend/files/response.h"

#include <cstdio>

namespace tessra::files {

const std::string* Response::header(std::string_view name) const {
  // The match is exact, and the returned pointer aims into headers, so changing that vector can
  // invalidate it.
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

Response text_response(uint16_t status, std::string_view message) {
  std::string line = "[tessra://] " + std::to_string(status) + " " + std::string(message) + "\n";
  std::fputs(line.c_str(), stderr);
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::string(message);
  return r;
}

Response bytes_response(std::string body, std::string content_type) {
  Response r;
  r.headers.emplace_back("content-type", std::move(content_type));
  // The size is read before body is moved from.
  r.headers.emplace_back("content-length", std::to_string(body.size()));
  r.body = std::move(body);
  return r;
}

}  // namespace tessra::files
