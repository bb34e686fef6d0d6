/*
 * Tests the embedded asset table with the fixture directory on disk as the reference for names and
 * contents. A request path is percent-decoded, tried as a key and then in its page forms, and ends
 * at the entry page when nothing fits; the bytes found are decompressed before they are returned.
 * The damaged-stream test builds small tables of its own, because the generated one holds only
 * streams that decode.
 */
#include "webview-shell/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fixture_assets.h"

namespace fs = std::filesystem;
using webview_shell::AssetTable;
using webview_shell::EmbeddedAsset;

namespace {

// Binary mode keeps the bytes as stored, which the byte-for-byte comparisons need. A file that
// cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The leading slash must go: joining a path with an absolute one discards the left side, so
// "/tree.png" would be looked up at the file system root. The key must not be empty, or substr
// throws.
std::string fixture(const std::string& key) { return read(fs::path(FIXTURE_DIR) / key.substr(1)); }

}  // namespace

// Every file of the fixture directory is in the generated table, byte for byte, under its
// page path, and nothing else is.
TEST(EmbeddedAssets, TableHoldsEveryFileOfTheDirectory) {
  const AssetTable& t = fixture_assets();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(FIXTURE_DIR)) {
    // Builds keys in the table's form, with a leading slash and forward slashes, such as
    // "/sub/index.html". Directories have no entry and are skipped.
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), FIXTURE_DIR).generic_string());
  }
  std::set<std::string> in_table;
  for (std::size_t i = 0; i < t.count; i++) {
    const EmbeddedAsset& a = t.entries[i];
    in_table.insert(std::string(a.path));
    auto bytes = webview_shell::decode_asset(a);
    ASSERT_TRUE(bytes) << a.path << ": " << bytes.error();
    EXPECT_EQ(*bytes, fixture(std::string(a.path))) << a.path;
  }
  EXPECT_EQ(in_table, on_disk);
  // Stored compressed: the random file cannot shrink, the rest is text.
  const EmbeddedAsset* html = webview_shell::find_asset(t, "/index.html");
  ASSERT_NE(html, nullptr);
  EXPECT_LT(html->size, fixture("/index.html").size());
}

TEST(EmbeddedAssets, RequestPathsFindTheirFileOrTheEntryPage) {
  struct Case {
    const char* request;
    const char* key;
    const char* mime;
  };
  // "/about" finds its file by adding ".html" and "/sub" by adding "/index.html". A miss gives the
  // entry page with that page's type, so "/missing.png" is answered as text/html. The "%00" case
  // shows that a decoded NUL does not end the path, or "/app.js" would be served.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/people", "/index.html", "text/html"},
      {"/missing.png", "/index.html", "text/html"},
      {"/tree%2Epng", "/tree.png", "image/png"},
      {"/tree.png", "/tree.png", "image/png"},
      {"/about", "/about.html", "text/html"},
      {"/sub", "/sub/index.html", "text/html"},
      {"/sub/", "/sub/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/style.css", "/style.css", "text/css"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/data.bin", "/data.bin", "application/octet-stream"},
      {"/spaced%20name.txt", "/spaced name.txt", "text/plain"},
      {"/%FF%FE", "/index.html", "text/html"},
      {"/app.js%00", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    auto got = webview_shell::serve_asset(fixture_assets(), c.request);
    ASSERT_TRUE(got) << c.request << ": " << got.error();
    EXPECT_EQ(got->path, c.key) << c.request;
    EXPECT_EQ(got->mime, c.mime) << c.request;
    EXPECT_EQ(got->bytes, fixture(c.key)) << c.request;
  }
}

// A damaged stream counts as absent: the lookup goes on to the next candidate, and only a
// missing or damaged entry page fails the request.
TEST(EmbeddedAssets, DamagedStreamsFallThrough) {
  const EmbeddedAsset* index = webview_shell::find_asset(fixture_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  static const unsigned char junk[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12};
  // A valid stream cut short is damaged too.
  EmbeddedAsset cut = *index;
  // Shares the index page's bytes and changes only key and length, so "/about" does find this
  // entry and fails while decoding it.
  cut.path = "/about.html";
  cut.size = index->size / 2;
  const EmbeddedAsset good[] = {{"/x.js", "text/javascript", junk, sizeof junk}, cut, *index};
  AssetTable t{good, 3};
  for (const char* path : {"/x.js", "/about", "/about.html"}) {
    auto got = webview_shell::serve_asset(t, path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->path, "/index.html") << path;
  }
  // Here the damaged entry is itself the last candidate, so there is nothing left to fall back to.
  EmbeddedAsset broken_index = {"/index.html", "text/html", junk, sizeof junk};
  AssetTable only_broken{&broken_index, 1};
  EXPECT_FALSE(webview_shell::serve_asset(only_broken, "/"));
  AssetTable empty{};
  EXPECT_FALSE(webview_shell::serve_asset(empty, "/"));
}

TEST(EmbeddedAssets, PercentDecoding) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Incomplete or non-hex escapes stay as written, while decoded bytes that are not valid UTF-8
  // become U+FFFD, the bytes EF BF BD. "%C3" alone is a lead byte without its continuation. One
  // expected literal is split before "b" because b is a hex digit and would extend the escape.
  const Case cases[] = {
      {"/a%2Eb", "/a.b"},
      {"%41%42", "AB"},
      {"%zz%4", "%zz%4"},
      {"%", "%"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%80b", "a\xEF\xBF\xBD" "b"},
      {"%C3", "\xEF\xBF\xBD"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(webview_shell::percent_decode(c.in), c.out) << c.in;
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
  EXPECT_EQ(webview_shell::mime_for_path("a/b/INDEX.HTML"), "text/html");
  EXPECT_EQ(webview_shell::mime_for_path("x.mjs"), "text/javascript");
  EXPECT_EQ(webview_shell::mime_for_path("f.woff2"), "font/woff2");
  // The dot belongs to a directory, so only the last path segment may supply the extension.
  EXPECT_EQ(webview_shell::mime_for_path("dir.d/file"), "application/octet-stream");
  EXPECT_EQ(webview_shell::mime_for_path("noext"), "application/octet-stream");
}
