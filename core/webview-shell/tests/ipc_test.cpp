/*
 * Tests the pieces that carry a command call from page to shell: reducing URIs to origins,
 * deciding whether a request may call commands, taking the command name from the request path, and
 * encoding channel messages as base64. The functions are called directly with plain strings, so no
 * window or web view is needed.
 */
#include "webview-shell/ipc.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

TEST(CommandTransport, OriginOfUris) {
  struct Case {
    const char* uri;
    const char* origin;
  };
  const Case cases[] = {
      {"app://localhost/index.html", "app://localhost"},
      {"APP://LocalHost/x", "app://localhost"},
      {"app://localhost", "app://localhost"},
      {"app://localhost?x=1", "app://localhost"},
      {"http://127.0.0.1:9123/image/ab", "http://127.0.0.1:9123"},
      {"app://user@localhost/", ""},
      {"app://localhost@evil/", ""},
      {"about:blank", ""},
      {"javascript:alert(1)", ""},
      {"data:text/html,x", ""},
      {"", ""},
      {"://x", ""},
      {"app:///path", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(webview_shell::origin_of(c.uri), c.origin) << c.uri;
}

TEST(CommandTransport, OnlyTheAppOriginMayCallCommands) {
  const std::string app = "app://localhost";
  // The lookalike begins with the whole app origin, so a prefix comparison would let it through.
  const std::string same = "app://localhost", null_origin = "null",
                    other = "http://127.0.0.1:9123", lookalike = "app://localhost.evil";
  const std::string upper = "APP://LOCALHOST";
  struct Case {
    const char* page;
    const char* request;
    const std::string* origin;
    bool call_header;
    bool allowed;
  };
  // A null pointer means the request has no Origin header, which is accepted; the text "null" is a
  // header value and is refused. Page, request, call header and any Origin present must all fit,
  // and the refused rows mostly break just one of these.
  const Case cases[] = {
      {"app://localhost/index.html", "app://localhost/__ipc/x", nullptr, true, true},  // same-origin
      {"app://localhost/index.html", "app://localhost/__ipc/x", &same, true, true},
      {"app://localhost/index.html", "app://localhost/__ipc/x", &upper, true, true},
      {"app://localhost/people", "app://localhost/__ipc/x", nullptr, true, true},
      {"app://localhost/index.html", "app://localhost/__ipc/x", nullptr, false, false},  // a form
      {"app://localhost/index.html", "app://localhost/__ipc/x", &null_origin, true, false},  // sandboxed frame
      {"app://localhost/index.html", "app://localhost/__ipc/x", &other, true, false},
      {"app://localhost/index.html", "app://localhost/__ipc/x", &lookalike, true, false},
      {"http://127.0.0.1:9123/", "app://localhost/__ipc/x", nullptr, true, false},  // page elsewhere
      {"", "app://localhost/__ipc/x", nullptr, true, false},
      {"app://localhost/index.html", "app://other/__ipc/x", nullptr, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webview_shell::ipc_request_allowed(app, c.page, c.request, c.origin, c.call_header),
              c.allowed)
        << c.page << " " << c.request << " " << (c.origin ? *c.origin : "(none)") << " "
        << c.call_header;
  }
  // Empty URIs have an empty origin, which would equal the empty app origin, so comparing for
  // equality alone would allow this call.
  EXPECT_FALSE(webview_shell::ipc_request_allowed("", "", "", nullptr, true));
}

TEST(CommandTransport, CommandNamesFromPaths) {
  EXPECT_EQ(*webview_shell::ipc_command_from_path("/__ipc/rpc_send"), "rpc_send");
  EXPECT_EQ(*webview_shell::ipc_command_from_path("/__ipc/plugin%3Awindow%7Cminimize"),
            "plugin:window|minimize");
  // The name is judged after decoding, so an escaped slash, NUL or space is refused like a plain
  // one. An empty name and a wrong or incomplete prefix fail too.
  for (const char* bad : {"/__ipc/", "/__ipc/a%2Fb", "/__ipc/a%00", "/__ipc/a%20b", "/other/x", "/__ipc"}) {
    EXPECT_FALSE(webview_shell::ipc_command_from_path(bad)) << bad;
  }
}

TEST(CommandTransport, Base64OfChannelMessages) {
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) EXPECT_EQ(webview_shell::base64_encode(v[0]), v[1]);
  // Every byte value occurs, including NUL, which the C string vectors above cannot hold. The
  // lengths leave 0, 1 and 2 bytes after the last full group of three; 256, for example, is 85
  // groups and one byte.
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  for (std::size_t len : {0u, 1u, 2u, 3u, 255u, 256u}) {
    std::string in = all.substr(0, len);
    std::string enc = webview_shell::base64_encode(in);
    gsize n = 0;
    // GLib's decoder serves as an independent check. It returns a buffer the caller must free, and
    // its length comes from n because the data may contain NUL.
    guchar* dec = g_base64_decode(enc.c_str(), &n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), n), in);
    g_free(dec);
  }
}
