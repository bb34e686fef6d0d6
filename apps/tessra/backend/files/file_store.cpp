/*
 * Stores files under the SHA-256 of their bytes, each with a JSON record of its name, type and
 * size. Both ingest functions put the content in place first, unless a whole copy is already
 * there, and write the record afterwards. Content passes through one temporary name per process,
 * guarded by ingest_lock, and is renamed to its hash; records use a fresh temporary name for each
 * write and need no lock. Reading a record runs the JSON parser's events through MetaSax, which
 * yields a FileMeta or an error text.
 */
#include "tessra/backend/files/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/utf8.h"
#include "tessra/backend/files/content_check.h"


namespace tessra::files {

namespace fs = std::filesystem;
using platform::fail;

namespace {

// Every ingest of the process writes through the same temporary name.
std::mutex ingest_lock;

std::string sys_error(int err) { return std::strerror(err); }

// RAII for a file descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_now(); }
  void close_now() {
    if (fd >= 0) ::close(fd);
    // Lets close_now() be followed by the destructor without a second close, which could hit a
    // number another thread has been given since.
    fd = -1;
  }
};

// mkdir -p with 0777 before the umask. Returns 0 or an errno.
int make_dirs(const fs::path& dir) {
  std::error_code ec;
  // A directory that already exists is no error here, so each ingest can call this without looking
  // first.
  fs::create_directories(dir, ec);
  return ec ? ec.value() : 0;
}

// The process id keeps two processes on one store apart; within a process ingest_lock does. The
// openers truncate, so a file left under this name does no harm to the next ingest.
std::string temp_ingest_name() { return ".ingest." + std::to_string(::getpid()); }

// The last component of a path, ignoring trailing "/" and "." pieces; none for "..".
std::optional<std::string_view> last_component(std::string_view path) {
  // For `/a/b.txt/./` the slash goes, the last piece is `.` and is dropped, and the second pass
  // finds `b.txt`. `/` shrinks to nothing and has no component.
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view comp = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (comp == ".") {
      path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      continue;
    }
    if (comp.empty() || comp == "..") return std::nullopt;
    return comp;
  }
  return std::nullopt;
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  // After the lossy pass every byte from 0x80 up belongs to a valid UTF-8
  // sequence (invalid ones became U+FFFD, so the text stays JSON) and is copied.
  for (char ch : utf8_lossy(s)) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Reads the FileMeta shape from SAX events, with the error texts callers show.
class MetaSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The index is the slot number, and `size` is slot 3. An object finds the slot by key, an array
  // by position.
  std::optional<std::string> field_str[3];  // hash, name, type
  std::optional<uint64_t> size;
  std::string error;
  bool is_array = false;
  size_t array_len = 0;

  bool null() override { return scalar("null", Kind::kOther, "", 0); }
  bool boolean(bool v) override {
    return scalar(std::string("boolean `") + (v ? "true" : "false") + "`", Kind::kOther, "", 0);
  }
  // A negative number is kOther, which scalar() refuses in each slot, so the wrapped result of the
  // cast is never stored.
  bool number_integer(number_integer_t v) override {
    return scalar("integer `" + std::to_string(v) + "`", v >= 0 ? Kind::kUnsigned : Kind::kOther, "",
                  static_cast<uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar("integer `" + std::to_string(v) + "`", Kind::kUnsigned, "", v);
  }
  bool number_float(number_float_t, const string_t& s) override {
    return scalar("floating point `" + s + "`", Kind::kOther, "", 0);
  }
  bool string(string_t& v) override { return scalar("string \"" + v + "\"", Kind::kString, v, 0); }
  bool binary(binary_t&) override { return scalar("bytes", Kind::kOther, "", 0); }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys inside a nested value belong to something being skipped and must not touch slot_.
    if (depth_ != 1) return true;
    // An unknown key leaves -1 here, and its value is then passed over.
    slot_ = -1;
    static const char* kNames[] = {"hash", "name", "type", "size"};
    for (int i = 0; i < 4; i++) {
      if (k == kNames[i]) {
        if (seen_[i]) return failed(std::string("duplicate field `") + kNames[i] + "`");
        seen_[i] = true;
        slot_ = i;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

  // To be called after a successful parse. `["a","b"]` is refused for its length 2, while `{}` is
  // refused for `hash`, the first field in order that is missing.
  Result<FileMeta, std::string> finish() {
    if (is_array && array_len < 4)
      return fail("invalid length " + std::to_string(array_len) +
                  ", expected struct FileMeta with 4 elements");
    static const char* kNames[] = {"hash", "name", "type", "size"};
    for (int i = 0; i < 3; i++)
      if (!field_str[i]) return fail(std::string("missing field `") + kNames[i] + "`");
    if (!size) return fail(std::string("missing field `size`"));
    return FileMeta{*field_str[0], *field_str[1], *field_str[2], *size};
  }

 private:
  enum class Kind { kString, kUnsigned, kOther };
  // 0 before the outer value, 1 directly inside the record, more inside a nested value that is
  // being skipped.
  int depth_ = 0;
  int slot_ = -1;
  bool seen_[4] = {};

  // Returning false from an event stops the parser, so the text set here is the one that
  // file_meta_visitor() returns.
  bool failed(std::string e) {
    error = std::move(e);
    return false;
  }
  static const char* expected(int slot) { return slot == 3 ? "u64" : "a string"; }

  // Picks the slot a value at depth 1 fills; -1 to skip it.
  int take_slot() {
    if (!is_array) return slot_;
    size_t i = array_len++;
    // A fifth element is an error to the callers, unlike -1, which makes them skip the value.
    if (i >= 4) return -2;
    return static_cast<int>(i);
  }

  bool scalar(const std::string& shown, Kind kind, const std::string& text, uint64_t num) {
    // The whole text is a single bare value, neither object nor array.
    if (depth_ == 0) return failed("invalid type: " + shown + ", expected struct FileMeta");
    if (depth_ > 1) return true;
    int slot = take_slot();
    if (slot == -2) return failed("trailing characters");
    if (slot < 0) return true;
    if (slot < 3) {
      if (kind != Kind::kString) return failed("invalid type: " + shown + ", expected a string");
      field_str[slot] = text;
    } else {
      if (kind != Kind::kUnsigned) {
        // A negative integer has the right type but not the right range: `-5` gives "invalid
        // value", whereas a string or a float, negative or not, gives "invalid type".
        bool negative = shown.rfind("integer `-", 0) == 0;
        return failed(std::string(negative ? "invalid value: " : "invalid type: ") + shown +
                      ", expected u64");
      }
      size = num;
    }
    return true;
  }

  bool open(bool array) {
    if (depth_ == 0) {
      is_array = array;
    } else if (depth_ == 1) {
      int slot = take_slot();
      if (slot == -2) return failed("trailing characters");
      // An object or array can't fill a known field. Under an unknown key it is entered, and the
      // depth checks ignore what it holds.
      if (slot >= 0)
        return failed(std::string("invalid type: ") + (array ? "sequence" : "map") + ", expected " +
                      expected(slot));
    }
    depth_++;
    return true;
  }
  bool close() {
    depth_--;
    if (depth_ == 1 && !is_array) slot_ = -1;
    return true;
  }
};

}  // namespace

// write() may take fewer bytes than it was given, so the loop goes on from where it stopped. On
// false errno is set for the caller's message; a result of 0 sets none by itself, hence the EIO.
bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Allowing hex digits alone keeps `/` and `..` out, so an accepted hash is a single name below the
// store directory. The empty string is refused because the path would then be the directory
// itself.
bool is_url_hash(std::string_view hash) {
  if (hash.empty() || hash.size() > 128) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Empty text passes, so a caller that needs a value has to test for that separately.
bool is_printable_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

bool is_valid_utf8(std::string_view s) {
  return platform::valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Returns 0 or an errno. The bytes are appended to `out`, which is not cleared first and may hold
// a part of the file after an error.
int read_whole_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  // The size only saves reallocation; the loop reads to the end, so a file that grows meanwhile is
  // still read on.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

// A bad byte becomes one U+FFFD and the scan moves on by one byte only, so a valid character right
// after it survives. A three-byte sequence cut off after `E2 82` gives two replacements.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += char(c);
      i++;
      continue;
    }
    // The top bits of the first byte tell the length: 110 two, 1110 three, 11110 four. A stray
    // continuation byte gives 0 and is replaced.
    size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len && i + len <= in.size() && is_valid_utf8(in.substr(i, len))) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i++;
    }
  }
  return out;
}

std::string mime_type_for_path(std::string_view path) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},      {"png", "image/png"},
      {"gif", "image/gif"},          {"webp", "image/webp"},      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},          {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},   {"webm", "video/webm"},      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},          {"wav", "audio/wav"},        {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},        {"pdf", "application/pdf"},  {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
  };
  const std::string kDefault = "application/octet-stream";
  auto comp = last_component(path);
  if (!comp) return kDefault;
  size_t dot = comp->rfind('.');
  // A dot in front marks a hidden file, so `.png` has no extension.
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string_view ext = comp->substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return kDefault;
  std::string lower(ext);
  // Changes ASCII letters only, whatever the locale, so `photo.JPG` finds `jpg`.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kTable)
    if (lower == e) return type;
  return kDefault;
}

fs::path store_dir(const fs::path& state_dir) { return state_dir / "files"; }

fs::path content_path(const fs::path& state_dir, std::string_view hash) {
  return store_dir(state_dir) / std::string(hash);
}

// No name accepted by is_url_hash() can begin with a dot, so the record directory never collides
// with a stored hash.
fs::path meta_path(const fs::path& state_dir, std::string_view hash) {
  return store_dir(state_dir) / ".meta" / (std::string(hash) + ".json");
}

// Appends to `out`, so a caller can build a larger text around it. Names that are not valid UTF-8
// still give valid JSON, though not their original bytes.
void file_meta_serialize(const FileMeta& meta, std::string& out) {
  out += "{\"hash\":";
  append_json_string(out, meta.hash);
  out += ",\"name\":";
  append_json_string(out, meta.name);
  out += ",\"type\":";
  append_json_string(out, meta.type);
  out += ",\"size\":";
  out += std::to_string(meta.size);
  out += '}';
}

std::string file_meta_to_json(const FileMeta& meta) {
  std::string out;
  file_meta_serialize(meta, out);
  return out;
}

Result<FileMeta, std::string> file_meta_visitor(std::string_view json) {
  MetaSax sax;
  bool ok;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &sax);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  // The specific text comes from an event handler or from the parser; the general one covers a
  // failure that set none.
  if (!ok) return fail(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return sax.finish();
}

// A bad hash, a missing or unreadable file and a malformed record all give nothing, so callers
// must manage without a record.
std::optional<FileMeta> read_file_meta(const fs::path& state_dir, std::string_view hash) {
  if (!is_url_hash(hash)) return std::nullopt;
  std::string text;
  if (read_whole_file(meta_path(state_dir, hash), text) != 0) return std::nullopt;
  auto meta = file_meta_visitor(text);
  if (!meta) return std::nullopt;
  return std::move(meta.value());
}

// Failures are not reported: an ingest still succeeds when its record can't be written, and
// read_file_meta() then finds nothing or the earlier record.
void write_file_meta(const fs::path& state_dir, const FileMeta& meta) {
  if (!is_url_hash(meta.hash)) return;
  fs::path path = meta_path(state_dir, meta.hash);
  make_dirs(path.parent_path());
  std::string text = file_meta_to_json(meta);
  // A unique temporary name per write, renamed over the record: a reader never sees
  // half a record and two writers never mix their bytes.
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = path.parent_path() / ("." + meta.hash + ".json." + std::to_string(::getpid()) +
                                       "." + std::to_string(counter++) + ".tmp");
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.fd < 0) return;
  bool ok = write_all(fd.fd, text.data(), text.size());
  fd.close_now();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// Copies and hashes in one pass, so the digest belongs to the very bytes written, even if the
// source changes meanwhile. The final name is known only after the last byte, which is why the
// copy starts under a temporary one.
Result<FileMeta, std::string> ingest_file(const fs::path& state_dir, const std::string& source_path) {
  Fd src(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd < 0) return fail("open " + source_path + ": " + sys_error(errno));
  fs::path dir = store_dir(state_dir);
  if (int err = make_dirs(dir)) return fail("mkdir " + dir.string() + ": " + sys_error(err));

  std::string hash;
  uint64_t size = 0;
  {
    std::lock_guard<std::mutex> hold(ingest_lock);
    // Inside the store directory itself, because rename() cannot move a file to another file
    // system.
    fs::path tmp = dir / temp_ingest_name();
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.fd < 0) return fail("temp create: " + sys_error(errno));
    std::vector<char> buf(1 << 20);
    Sha256 digest;
    for (;;) {
      ssize_t n = ::read(src.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read: " + sys_error(errno));
      if (n == 0) break;
      digest.update(buf.data(), static_cast<size_t>(n));
      if (!write_all(out.fd, buf.data(), static_cast<size_t>(n)))
        return fail("write: " + sys_error(errno));
      size += static_cast<uint64_t>(n);
    }
    // Flushes the bytes before the rename, so the final name does not reach the disk ahead of its
    // content. An interrupted call is repeated; other errors end the loop and are passed over.
    while (::fsync(out.fd) != 0 && errno == EINTR) {
    }
    out.close_now();
    hash = digest.hex();
    fs::path dest = dir / hash;
    // A file already there is kept only when it is whole; a damaged one is
    // replaced by these bytes.
    if (check_content_fully(dest, hash) == ContentState::kWhole) {
      ::unlink(tmp.c_str());
    } else if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      return fail("rename to " + dest.string() + ": " + sys_error(errno));
    } else {
      // The file at this name is a new one, so a verdict on the old one must go.
      forget_checked_content(hash);
    }
  }
  auto comp = last_component(source_path);
  // A name that is not valid UTF-8 is recorded as empty and not in an altered form.
  // `/tmp/Clip.MP4` gives the name `Clip.MP4` and the type video/mp4.
  std::string name = comp && is_valid_utf8(*comp) ? std::string(*comp) : std::string();
  FileMeta meta{hash, std::move(name), mime_type_for_path(source_path), size};
  write_file_meta(state_dir, meta);
  return meta;
}

Result<FileMeta, std::string> ingest_bytes(const fs::path& state_dir, std::string_view bytes,
                                           std::string name, std::string type) {
  fs::path dir = store_dir(state_dir);
  if (int err = make_dirs(dir)) return fail("mkdir " + dir.string() + ": " + sys_error(err));
  // With all bytes in memory the hash is known before anything is written, so a whole copy already
  // in the store needs no temporary file.
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  std::string hash = digest.hex();
  fs::path dest = dir / hash;
  // Held from the check through the rename, so no other ingest of this process can write the
  // temporary file or replace the content in between.
  std::lock_guard<std::mutex> hold(ingest_lock);
  if (check_content_fully(dest, hash) != ContentState::kWhole) {
    fs::path tmp = dir / temp_ingest_name();
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.fd < 0 || !write_all(out.fd, bytes.data(), bytes.size()))
      return fail("write temp: " + sys_error(errno));
    out.close_now();
    if (::rename(tmp.c_str(), dest.c_str()) != 0)
      return fail("rename to " + dest.string() + ": " + sys_error(errno));
    forget_checked_content(hash);
  }
  if (type.empty()) type = "application/octet-stream";
  FileMeta meta{hash, std::move(name), std::move(type), bytes.size()};
  write_file_meta(state_dir, meta);
  return meta;
}

Result<FileMeta, std::string> ingest_picked_entry(const fs::path& state_dir, const PickedEntry& entry) {
  // The other kinds of entry carry a local path in `value`, which is opened as it stands.
  if (entry.kind == PickedEntry::kUrl) return fail("unsupported file URL: " + entry.value);
  return ingest_file(state_dir, entry.value);
}

// Stops at the first entry that fails. Files ingested before it stay in the store with their
// records, but the caller gets only the error.
Result<std::vector<FileMeta>, std::string> ingest_picked_files(const fs::path& state_dir,
                                                               const std::vector<PickedEntry>& entries) {
  std::vector<FileMeta> out;
  for (const auto& e : entries) {
    auto r = ingest_picked_entry(state_dir, e);
    if (!r) return fail(std::move(r.error()));
    out.push_back(std::move(r.value()));
  }
  return out;
}

}  // namespace tessra::files
