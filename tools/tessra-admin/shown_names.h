// The names Tessra's window shows for people: a person's profile alias, read
// from the rendered.db of a Tessra state directory. A profile is a document its
// owner signs, so its alias is that person's own word, unlike the name a card
// carried when it was imported.
//
// Reads only: the database is opened read-only and nothing is created when it
// is absent. Every failure reads as "no alias"; the caller falls back to the
// core's name.
#pragma once

#include <optional>
#include <string>

#include "document-store/value.h"

struct sqlite3;

namespace tessra_admin {

// Tessra's state directory: the one given by --data; else the one a Tessra
// that uses this socket keeps: <home>/.local/share/org.tessra.app for a socket
// <home>/.quor/core.sock of another home, the environment's (as tessra picks
// it) for one of $HOME or for the default socket; else none (empty).
std::string tessra_data_dir(const std::string& data_option, const std::string& socket,
                            const std::string& default_socket);

class ShownNames {
 public:
  // Opens <dir>/rendered.db when it is there; an empty dir opens nothing.
  explicit ShownNames(const std::string& dir);
  ~ShownNames();
  ShownNames(const ShownNames&) = delete;
  ShownNames& operator=(const ShownNames&) = delete;

  // The alias of uid's profile, fit for a terminal (platform::shown_text),
  // when it has a non-empty one.
  std::optional<std::string> alias(const ds::Bytes& uid) const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tessra_admin
