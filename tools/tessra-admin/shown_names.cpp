/*
 * Finds the state directory that belongs to a given core socket and reads from its rendered.db the
 * alias stored for a contact. The directory lookup answers with an empty string when it cannot
 * tell, and a reader built on that opens nothing. From then on a missing file, table, row or alias
 * gives nullopt, so the caller can fall back to another name.
 */
#include "shown_names.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "document-store/json_form.h"
#include "platform/utf8.h"

namespace tessra_admin {

namespace {

constexpr const char* kAppDir = "org.tessra.app";  // tessra's application identifier
constexpr const char* kCoreSocket = "/.quor/core.sock";

// The state directory tessra itself picks: $XDG_DATA_HOME, else ~/.local/share.
std::string environment_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as if it were unset.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/" + kAppDir;
  const char* home = std::getenv("HOME");
  if (home && home[0]) return std::string(home) + "/.local/share/" + kAppDir;
  return "";
}

}  // namespace

std::string tessra_data_dir(const std::string& data_option, const std::string& socket,
                            const std::string& default_socket) {
  if (!data_option.empty()) return data_option;
  const size_t n = std::strlen(kCoreSocket);
  // "/home/ann/.quor/core.sock" gives the home "/home/ann"; the strict > keeps a bare
  // "/.quor/core.sock" from giving an empty one.
  if (socket.size() > n && socket.compare(socket.size() - n, n, kCoreSocket) == 0) {
    const std::string home = socket.substr(0, socket.size() - n);
    const char* own = std::getenv("HOME");
    // XDG_DATA_HOME describes this account only, so a socket under another home gets the plain
    // default path there.
    if (own && home == own) return environment_data_dir();
    return home + "/.local/share/" + kAppDir;
  }
  if (socket == default_socket) return environment_data_dir();
  return "";
}

ShownNames::ShownNames(const std::string& dir) {
  if (dir.empty()) return;
  const std::string path = dir + "/rendered.db";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it is closed here and nulled so
    // the destructor does not close it again.
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(db_, 2000);  // the window may be writing
}

ShownNames::~ShownNames() { sqlite3_close(db_); }

std::optional<std::string> ShownNames::alias(const ds::Bytes& uid) const {
  if (!db_) return std::nullopt;
  // The row the window reads for a person (profile.get).
  const char* sql =
      "SELECT json_extract(content, '$.alias') FROM profile "
      "WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);  // no profile table yet
    return std::nullopt;
  }
  const std::string hex = ds::to_hex(uid);
  sqlite3_bind_text(stmt, 1, hex.c_str(), int(hex.size()), SQLITE_TRANSIENT);
  std::optional<std::string> out;
  // A profile without an alias yields SQL NULL, which the type check turns into nullopt.
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_TEXT) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    std::string alias = platform::shown_text(std::string(text, size_t(sqlite3_column_bytes(stmt, 0))));
    if (!alias.empty()) out = std::move(alias);
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace tessra_admin
