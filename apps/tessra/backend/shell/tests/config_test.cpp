// The compiled-in configuration and the text rules of the window commands, without a
// display.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessra/backend/files/image_codec.h"
#include "tessra/backend/shell/commands.h"
#include "tessra/backend/shell/shell_config.h"
#include "webview-shell/access.h"

namespace {

using nlohmann::json;
using webview_shell::Payload;

// Builds a fresh context for each test from an empty argument, so no test sees another's changes.
webview_shell::ShellContext context() { return tessra::shell::build_shell_context({}); }

TEST(TessraConfig, OneWindowMain) {
  auto ctx = context();
  // ASSERT, because element 0 is read next.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tessra");
  EXPECT_EQ(w.width, 1200.0);
  EXPECT_EQ(w.height, 800.0);
  EXPECT_TRUE(w.decorations);
  EXPECT_TRUE(w.resizable);
  // One expectation for all the options left unset: a single one that is set makes the expression
  // true and fails it.
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.x || w.y || w.min_width);
  EXPECT_EQ(ctx.product_name, "Tessra");
  EXPECT_EQ(ctx.version, "0.1.21");
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->pixels.size(), 4096u);
}

TEST(TessraConfig, AccessTableGrantsTheCorePluginsAndTheTitleBarOnly) {
  auto ctx = context();
  const auto& t = ctx.access;
  // The exact size is pinned, so granting or dropping a command has to be matched by a change
  // here.
  EXPECT_EQ(t.allowed.size(), 96u);
  EXPECT_EQ(t.allowed.at("plugin:window|is_maximized").size(), 2u);
  EXPECT_FALSE(t.check_app_commands);
  struct Case {
    const char* command;
    const char* window;
    bool app_origin;
    bool allowed;
  };
  // The refused minimize rows each change one thing from the allowed first row, the origin or the
  // window, so a failure points at that rule. "main-2" passes and "mainx" does not, so a label
  // isn't matched by its bare prefix.
  const std::vector<Case> cases = {
      {"plugin:window|minimize", "main", true, true},
      {"plugin:window|toggle_maximize", "main-2", true, true},
      {"plugin:window|close", "dashboard", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:window|minimize", "main", false, false},  // not from the app origin
      {"plugin:window|minimize", "mainx", true, false},
      {"plugin:window|minimize", "other", true, false},
      {"plugin:window|set_title", "main", true, false},   // in no granted set
      {"plugin:dialog|open", "main", true, false},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:log|log", "main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webview_shell::access_allows(t, c.command, c.window, c.app_origin), c.allowed)
        << c.command << " in " << c.window;
  }
}

// Wraps text as a JSON payload: the false flag marks it as not raw, and the raw bytes stay empty.
// Malformed text throws, so a bad table entry fails its test.
Payload json_payload(const char* text) { return Payload{false, json::parse(text), {}}; }

TEST(TessraCommands, WebuiLogLine) {
  struct Case {
    const char* payload;
    const char* line;
  };
  // A level that isn't a string becomes "log", a msg that isn't a string becomes empty, and args
  // that aren't a list are dropped. Each argument follows after one space, strings bare and other
  // values as compact JSON. In the last row the empty msg and the empty second argument leave only
  // their spaces, hence the double ones, and the object's keys come out sorted.
  const std::vector<Case> cases = {
      {R"({"level":"warn","msg":"x"})", "[webui:warn] x\n"},
      {R"({"msg":"x","args":["a",1,{"k":true}]})", "[webui:log] x a 1 {\"k\":true}\n"},
      {R"({"level":3,"msg":"x"})", "[webui:log] x\n"},
      {R"({"level":"info","msg":"x","args":[]})", "[webui:info] x\n"},
      {R"({"msg":"x","args":"not a list"})", "[webui:log] x\n"},
      {R"({"msg":7})", "[webui:log] \n"},
      {R"({})", "[webui:log] \n"},
      {R"([1,2])", "[webui:log] \n"},
      {R"(null)", "[webui:log] \n"},
      {R"({"msg":"","args":[null,"",{"b":1,"a":[2]}]})", "[webui:log]  null  {\"a\":[2],\"b\":1}\n"},
  };
  for (const auto& c : cases) {
    auto line = tessra::shell::webui_log_line(json_payload(c.payload));
    ASSERT_TRUE(line) << c.payload;
    EXPECT_EQ(*line, c.line) << c.payload;
  }
  // Raw bytes are the one input refused here; odd JSON, even null, still gives a line.
  auto raw = tessra::shell::webui_log_line(Payload{true, {}, "x"});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "webui_log expects JSON payload, got raw bytes");
}

TEST(TessraCommands, HeaderTextThatMayNameAFile) {
  // Covers the edges of the permitted characters: tab passes although it is a control character,
  // while newline, DEL (0x7f) and the two bytes above ASCII that encode the accented letter do
  // not.
  const std::string tab = "a\tb", plain = "photo 1.png", accent = "caf\xc3\xa9", del = "a\x7f",
                    nl = "a\nb", empty;
  EXPECT_TRUE(tessra::shell::usable_header_text(&tab));
  EXPECT_TRUE(tessra::shell::usable_header_text(&plain));
  EXPECT_FALSE(tessra::shell::usable_header_text(&accent));
  EXPECT_FALSE(tessra::shell::usable_header_text(&del));
  EXPECT_FALSE(tessra::shell::usable_header_text(&nl));
  EXPECT_FALSE(tessra::shell::usable_header_text(&empty));
  // The text is passed by pointer, so null can stand for no text at all and is refused like the
  // empty string.
  EXPECT_FALSE(tessra::shell::usable_header_text(nullptr));
}

// files_pick's "accept": MIME types for the picker's filter, refused when anything else.
TEST(TessraCommands, PickAcceptIsAListOfMimeTypes) {
  struct Case {
    const char* payload;
    std::vector<std::string> types;  // empty with error: refused
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"multiple":true})", {}, nullptr},
      {R"({"multiple":true,"accept":null})", {}, nullptr},
      {R"({"accept":["image/*"]})", {"image/*"}, nullptr},
      {R"({"accept":["image/png","image/svg+xml","video/x-matroska"]})", {"image/png", "image/svg+xml", "video/x-matroska"}, nullptr},
      {R"({"accept":"image/*"})", {}, "files_pick: accept must be a list of MIME types"},
      {R"({"accept":["image"]})", {}, "files_pick: not a MIME type: \"image\""},
      {R"({"accept":["*/*x"]})", {}, "files_pick: not a MIME type: \"*/*x\""},
      {R"({"accept":["image/"]})", {}, "files_pick: not a MIME type: \"image/\""},
      {R"({"accept":["/png"]})", {}, "files_pick: not a MIME type: \"/png\""},
      {R"({"accept":["image/p ng"]})", {}, "files_pick: not a MIME type: \"image/p ng\""},
      {R"({"accept":[7]})", {}, "files_pick: not a MIME type: 7"},
  };
  for (const auto& c : cases) {
    auto got = tessra::shell::pick_accept(json_payload(c.payload));
    // The error pointer decides which branch applies, since an empty type list alone could mean
    // either outcome.
    if (c.error) {
      ASSERT_FALSE(got) << c.payload;
      EXPECT_EQ(got.error(), c.error) << c.payload;
    } else {
      // The streamed error() is evaluated only when the assertion fails, which is the only time
      // there is an error to read.
      ASSERT_TRUE(got) << c.payload << ": " << got.error();
      EXPECT_EQ(*got, c.types) << c.payload;
    }
  }
}

// Picture slots keep only content that decodes, whatever the file is called.
TEST(TessraCommands, APictureIsWhatDecodesNotWhatItIsNamed) {
  tessra::files::RgbImage grey;
  grey.width = grey.height = 8;
  // Three bytes per pixel, so 8 x 8 pixels take 192 bytes.
  grey.pixels.assign(8 * 8 * 3, 0x80);
  // A real JPEG made by the program's own encoder, used whole for the accepted case and cut in
  // half for a refused one.
  const std::string jpeg = tessra::files::encode_thumbnail_jpeg(grey).value();
  // The signature that starts every PNG file. It shows that a correct beginning is not enough when
  // no complete image follows.
  const std::string png_head = "\x89PNG\r\n\x1a\n";
  const std::string refusal =
      " is not a picture: its content is not an image that can be shown. Choose a PNG, JPEG or WebP image.";
  struct Case {
    const char* name;
    std::string bytes;
    const char* refused_as;  // null: taken
  };
  // Names and contents are crossed on purpose: text called .png is refused, and a JPEG called .txt
  // is taken. With an empty name the message starts with "The file" instead.
  const std::vector<Case> cases = {
      {"notes.png", "just some text\n", "notes.png"},
      {"cut.png", png_head + "\x00\x00\x00\x0dIHDR", "cut.png"},
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), "cut.jpg"},
      {"", "", "The file"},
      {"photo.txt", jpeg, nullptr},
  };
  for (const auto& c : cases) {
    // The result is the refusal itself, so an empty optional means that the picture was accepted.
    auto got = tessra::shell::picture_refusal(c.name, c.bytes);
    if (!c.refused_as) {
      EXPECT_FALSE(got) << c.name << ": " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.name;
      // Compares the whole sentence shown to the user, for example "notes.png" followed directly
      // by the shared refusal text, which brings its own leading space.
      EXPECT_EQ(*got, std::string(c.refused_as) + refusal);
    }
  }
}

}  // namespace
