// The screens' small behaviours in the real window under Xvfb beside a real quor-core:
// a picture slot that picks only images and refuses a text file named .png, a failed
// pick told on screen; the chat's messages, form and menu, the trash, people and
// presentations screens, the side panel across screens, and icons drawn without fonts.
// Screenshots go to the artifacts.
#include <cairo.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quor-core/testing/quor_test_client.h"
#include "window_steps.h"
#include "window_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

// Milliseconds allowed for the core to print its transport line and for the admin process to exit;
// run_steps is not given this value.
constexpr int kDeadlineMs = 30000;

// The stream is a temporary, so it is flushed and closed when this statement ends and the file is
// complete before any picker offers it. Binary mode and the length carried by the string keep a
// PNG's zero bytes intact. An existing file is replaced.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Paints one solid 96 by 96 image. Each channel runs from 0 to 1, so (0.1, 0.7, 0.3) is a green;
// the format has no alpha. Destroying the context drops only its own reference to the surface,
// which is why the surface is still valid when png_of receives it.
std::string square_png(double r, double g, double b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 96, 96);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  return png_of(s);
}

// Clicks `browse` with a picker answering `file`.
std::function<void(WebKitWebView*, std::function<void()>)> pick(std::unique_ptr<PickAnswerer>* picker, const fs::path& file,
                                                                bool vanish, const std::string& browse) {
  // The step runs long after pick has returned, so the capture copies the path and the test id
  // even though they came in as references. The picker pointer is copied as an address only: the
  // unique_ptr it points to must outlive the whole step run.
  return [=](WebKitWebView* v, std::function<void()> next) {
    *picker = std::make_unique<PickAnswerer>(file.string(), vanish);
    // The new answerer is already in place when the click opens the dialog, and the previous one
    // is gone by then. Anything wanted from the old answerer has to be read before this step. The
    // trailing 0 gives the script a plain number as its result.
    page_do(v, "__id('" + browse + "').click(); 0", next);
  };
}

// A real core and tessra-admin's grant beside this process's window.
struct Granted {
  // Declaration order matters here: the home must exist before start_core reads it, and
  // destruction runs backwards, so the admin process object goes first, then the core, and the
  // home last.
  TempHome home;
  Core core;
  std::unique_ptr<quor_test::CoreProcess> admin;
  explicit Granted(const std::string& prefix) : home(prefix), core(start_core(home)) {}
  // This is separate from the constructor because ASSERT_TRUE returns from the enclosing function
  // and needs one that returns void. That return leaves only start(), so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start() {
    ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kDeadlineMs)) << core.proc->output();
    // Set before run_steps brings the window up. The final 1 overwrites a value left by an earlier
    // test in the same process, whose socket belonged to another home.
    setenv("QUOR_SOCKET", core.sock.c_str(), 1);
    // Started but not waited for: it runs alongside the window steps, and each test checks its
    // exit code only at the end.
    admin = std::make_unique<quor_test::CoreProcess>(TESSRA_ADMIN_BIN, home.dir.string(),
                                                     std::vector<std::string>{"--socket", core.sock, "--name", "Ada", "--wait", "30"});
  }
};

// Page script, not a C++ value. Steps splice it into their conditions, where it is true while the
// error element exists; a leading "!" turns it into a check that the error has gone.
const std::string kAvatarError = "__id('channel-avatar-input-error')";

// Three picks run in one window: the false PNG and then the real one in the avatar slot, and a
// vanishing file in the banner slot. The second pick must follow the refusal, since its condition
// also proves that a good picture clears the earlier error.
TEST(TessraScreens, PictureSlotPicksImagesAndRefusesATextFileNamedPng) {
  Granted g("tessra-screens-pictures");
  ASSERT_NO_FATAL_FAILURE(g.start());
  const fs::path fake = g.home.dir / "notes.png";
  write_file(fake, "These are my notes, not a picture.\n");
  const fs::path real = g.home.dir / "green.png";
  write_file(real, square_png(0.1, 0.7, 0.3));
  // A valid PNG of its own, so the only thing that can make its pick fail is its disappearance
  // (vanish is true for this pick), not its content.
  const fs::path gone = g.home.dir / "gone.png";
  write_file(gone, square_png(0.8, 0.2, 0.2));
  // The log lies inside the temporary home, so the capture is declared after g and ends before
  // that directory's owner is destroyed.
  StderrCapture err(g.home.dir / "stderr.log");

  // One slot shared by all three picks, which hold its address; it therefore lives in the test
  // body, outside the steps.
  std::unique_ptr<PickAnswerer> picker;
  std::vector<std::string> filters;
  // Wraps an action so that the current answerer's filter is saved before the action can replace
  // it. Around the second pick it saves the first answerer's filter, and around the later
  // screenshot it saves the second's. The third answerer is never replaced, so its filter is read
  // directly after the run.
  auto note_filter = [&](std::function<void(WebKitWebView*, std::function<void()>)> then) {
    // The wrapped action is copied because the parameter ends when note_filter returns; picker and
    // filters stay references, so the values seen are those at the time the step runs.
    return [&, then](WebKitWebView* v, std::function<void()> next) {
      if (picker) filters.push_back(picker->filter);
      then(v, next);
    };
  };
  std::string avatar_src;
  StepRun run;
  run_steps(run, {
      {"the application frame", "__id('nav-channels')", act("__id('nav-channels').click()")},
      {"the channels screen", "__id('channel-create')", act("__id('channel-create').click()")},
      {"the channel form", "__id('channel-composer') && __id('channel-avatar-input-browse')",
       pick(&picker, fake, false, "channel-avatar-input-browse")},
      // The text file is named .png, so its record says image/png: its content refuses it.
      {"the refusal of notes.png", kAvatarError + " && " + kAvatarError + ".textContent.startsWith('notes.png is not a picture')"
       " && !__id('channel-avatar-input').querySelector('img')",
       shoot("tessra_picture_refused.png", &run)},
      {"the refusal shot", "true", note_filter(pick(&picker, real, false, "channel-avatar-input-browse"))},
      {"the real picture taken", "!" + kAvatarError + " && __id('channel-avatar-input').querySelector('img.image-drop-preview')"
       " && __id('channel-avatar-input').querySelector('img.image-drop-preview').naturalWidth > 0",
       read_into("__id('channel-avatar-input').querySelector('img.image-drop-preview').getAttribute('src')", &avatar_src)},
      {"the picture shot", "true", note_filter(shoot("tessra_picture_taken.png", &run))},
      // A picked file that is gone before the program copies it: the failure is on screen,
      // in the slot it was picked for.
      {"a pick that fails", "true", pick(&picker, gone, true, "channel-banner-input-browse")},
      {"the failure told", "__id('channel-banner-input-error') && __id('channel-banner-input-error').textContent"
       ".includes('gone.png: No such file or directory')",
       shoot("tessra_pick_failed.png", &run)},
  });
  // Checked first and fatally: after a stopped run the picker, the filters and avatar_src may not
  // have been filled, and the later checks would only add noise.
  ASSERT_EQ(run.failure, "") << err.text();
  // The refused text file never entered the file store.
  std::error_code ec;
  // The error_code forms keep a directory that changes or cannot be read during the walk from
  // throwing; an error ends the loop.
  for (auto it = fs::recursive_directory_iterator(g.home.dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Only files directly inside a directory named "files" count. The source notes.png sits at the
    // top of the home and would otherwise match its own text.
    if (!it->is_regular_file() || it->path().parent_path().filename() != "files") continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Compares whole contents, so this literal must stay identical to the text written to
    // notes.png above, newline included.
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}), "These are my notes, not a picture.\n") << it->path();
  }
  EXPECT_EQ(run.status, 0);
  // Each picture slot's picker showed images only.
  EXPECT_EQ(filters, (std::vector<std::string>{"Images", "Images"}));
  // The null test comes first, and being fatal it also protects the dereference on the next line.
  // This is the answerer of the third, failing pick.
  ASSERT_TRUE(picker && picker->answered);
  EXPECT_EQ(picker->filter, "Images");
  EXPECT_NE(avatar_src.find("/image/"), std::string::npos) << avatar_src;
  EXPECT_EQ(g.admin->wait_exit(kDeadlineMs), 0) << g.admin->output();
  // file_size throws when the file is absent, so a screenshot that was never written fails the
  // test just as an empty one does.
  for (const char* shot : {"tessra_picture_refused.png", "tessra_picture_taken.png", "tessra_pick_failed.png"})
    EXPECT_GT(fs::file_size(artifact(shot)), 0u) << shot;
}

// Characters that the machine's fonts may lack: the interface draws its icons as SVG.
const std::string kNoFontIcons =
    "!/[\\u{1F000}-\\u{1FFFF}\\u{2600}-\\u{27BF}\\u{2B00}-\\u{2BFF}\\u{2190}-\\u{21FF}]/u.test(document.body.innerText)";

// A deck with a number too large for a double: JSON reads it as Infinity.
const char* const kBigDeck = R"({"title":"Big numbers","slides":[
 {"id":"a","position":{"x":0,"y":0},"element":{"type":"title-screen","lines":["# Opening"]}},
 {"id":"b","position":{"x":1e999,"y":0},"element":{"type":"statement","heading":"Far away"}},
 {"id":"c","position":{"x":2000,"y":0},"element":{"type":"bars","heading":"Figures"}}]})";

// Builds a script that fills a file input without opening a dialog. Dumping the text and name as
// JSON yields quoted, escaped script strings, so the deck's quotes and line breaks survive. The
// test id is inserted as it is and must contain no single quote. Assigning files from script fires
// no event, hence the explicit change event, which bubbles to reach handlers on ancestors.
std::string choose_text_file(const std::string& testid, const std::string& name, const std::string& text) {
  return "(() => { const dt = new DataTransfer(); dt.items.add(new File([" + json(text).dump() + "], " + json(name).dump() +
         ", { type: 'application/json' })); const input = __id('" + testid + "');"
         " input.files = dt.files; input.dispatchEvent(new Event('change', { bubbles: true })); })()";
}

// One long walk through a single window in which later steps use what earlier ones made: the
// discussion created first becomes the chat, and the channel "Side panel" is what the reference
// picker finds near the end. Moving or removing a step can break ones far below it.
TEST(TessraScreens, ChatFormsMenusAndScreensShowWhatTheyShould) {
  Granted g("tessra-screens");
  ASSERT_NO_FATAL_FAILURE(g.start());
  StderrCapture err(g.home.dir / "stderr.log");
  // No spaces, so ordinary line breaking has nowhere to split it. The page conditions rely on the
  // length of 400 and on the first 50 letters.
  const std::string word = std::string(400, 'w');
  const std::string bubble = "__q('.discussion-chat .chat-message')";
  const std::string messages = "__id('discussion-messages')";
  // Starts as "unread" so that a value never fetched differs from the expected one. A missing
  // title attribute reads as null in the page, and String() turns that into the text "null", which
  // is what the final check wants.
  std::string menu_title = "unread", slide_kinds, icons;
  StepRun run;
  run_steps(run, {
      {"the timeline", "__id('discussion-page-sidebar')", act("__click('[data-action=\"discussion.create\"]')")},
      // An empty name is told, not silently ignored.
      {"the form", "__id('discussion-composer')", act("__id('discussion-submit-button').click()")},
      {"the empty name told once", "__id('discussion-name-required') && !__id('discussion-form-error') && "
       "document.querySelectorAll('[data-testid=discussion-composer] .form-error').length === 1",
       shoot("tessra_discussion_name_missing.png", &run)},
      {"the message shot", "true", act(type_into("discussion-name-input", "Long words"))},
      {"the name typed, the message gone", "__id('discussion-name-input').value === 'Long words' && "
       "!__q('[data-testid=discussion-composer] .form-error')", act("__id('discussion-submit-button').click()")},
      {"the card", "!__q('[data-testid=modal]') && __q('[data-testid^=discussion-card-] .timeline-entry-content')",
       act("__click('[data-testid^=discussion-card-] .timeline-entry-content')")},
      {"the chat", "__id('discussion-no-messages') && __id('discussion-message-input')",
       act(type_into("discussion-message-input", word))},
      {"the word typed", "__id('discussion-message-input').value.length === 400 && !__id('discussion-send-button').disabled",
       act("__id('discussion-send-button').click()")},
      // The long word wraps inside its bubble: nothing scrolls sideways, and no divider
      // stands above one's own message.
      {"the word wrapped in its bubble", bubble + " && " + bubble + ".textContent.includes('" + word.substr(0, 50) + "')"
       " && " + messages + ".scrollWidth <= " + messages + ".clientWidth"
       " && " + bubble + ".getBoundingClientRect().right <= " + messages + ".getBoundingClientRect().right"
       " && !__id('discussion-new-messages')",
       shoot("tessra_chat_long_word.png", &run)},
      {"the chat shot", "true", act("__click('[data-action=\"discussion.menu\"]')")},
      // The open menu's button has no tooltip to cover its first entry.
      {"the menu", "__id('discussion-members')",
       read_into("String(__q('[data-action=\"discussion.menu\"]').getAttribute('title'))", &menu_title)},
      {"the menu read", "true", shoot("tessra_chat_menu.png", &run)},
      {"the menu shot", "true", act("__click('[data-action=\"discussion.menu\"]'); __id('nav-settings').click()")},
      {"the settings", "__id('settings-tab-trash')", act("__id('settings-tab-trash').click()")},
      {"the trash's labelled button", "__id('trash-refresh') && __id('trash-refresh').textContent.trim() === 'Refresh'",
       shoot("tessra_trash_tab.png", &run)},
      {"the trash shot", "true", act("__id('nav-people').click()")},
      // The collapse arrow lies whole inside its section's frame.
      {"the people screen", "__q('[data-testid^=people-toggle-]') && (() => {"
       " const arrow = __q('[data-testid^=people-toggle-]').getBoundingClientRect();"
       " const frame = __q('[data-testid^=people-section-]').getBoundingClientRect();"
       " return arrow.width >= 16 && arrow.right <= frame.right - 1 && arrow.left >= frame.left; })()",
       shoot("tessra_people_arrow.png", &run)},
      {"the people shot", "true", act("__id('nav-channels').click()")},
      {"the channels screen", "__id('channel-create')", act("__id('channel-create').click()")},
      {"the channel form", "__id('channel-composer')",
       act(type_into("channel-name-input", "Side panel") + ";" + type_into("channel-description-input", "Opened on the side"))},
      {"the form filled", "!__id('channel-submit-button').disabled", act("__id('channel-submit-button').click()")},
      {"the channel card", "!__id('channel-composer') && __q('[data-testid^=channel-card-]')", act("__q('[data-testid^=channel-card-]').click()")},
      // The channel's view names its owner, and its buttons' icons are SVG.
      {"the channel on the side", "__id('channel-view') && __id('channel-owner').textContent.includes('(you)')"
       " && __q('#layout.aside') && __q('.channel-view svg') && " + kNoFontIcons,
       shoot("tessra_channel_side_panel.png", &run)},
      {"the side panel shot", "true", act("__id('nav-music').click()")},
      {"the side panel closed over Music", "__id('music-screen') && !__q('#layout.aside') && !__id('channel-view')",
       shoot("tessra_music_without_side_panel.png", &run)},
      {"the music shot", "true", act("__id('nav-presentations').click()")},
      {"the presentations screen", "__id('presentation-import-input')",
       act(choose_text_file("presentation-import-input", "big.json", kBigDeck))},
      // The deck with an infinite number is kept, the bad value named.
      {"the deck imported, the bad value named",
       "__q('[data-testid=toast-info]') && __q('[data-testid=toast-info]').textContent.includes('slides[1].position.x')"
       " && __q('[data-testid^=presentation-item-]')"
       " && __q('[data-testid=toast-info]').getAnimations().every((x) => x.playState === 'finished')",
       act("__q('[data-testid^=presentation-item-]').click()")},
      {"its slides, their kinds by name", "__id('slide-list') && __id('slide-list').querySelectorAll('li').length === 3",
       read_into("Array.from(__id('slide-list').querySelectorAll('.slide-kind')).map((e) => e.textContent).join(',')", &slide_kinds)},
      {"the slides read", "true", shoot("tessra_presentation_import.png", &run)},
      // Share-state and Inspect icons are SVG, whatever fonts the machine has.
      {"the icons", "true",
       read_into("JSON.stringify({ noFontIcons: " + kNoFontIcons + ", inspect: Array.from(document.querySelectorAll('[aria-label=Inspect], .inspect-button'))"
                 ".every((b) => b.querySelector('svg') !== null) })", &icons)},
      // The schema form offers a document picker for a field that names a channel, and
      // it finds the channel made above.
      {"the icons read", "true", act("__id('nav-settings').click()")},
      {"the settings", "__id('settings-tab-schema')", act("__id('settings-tab-schema').click()")},
      {"the types", "__id('schema-type-videoPost')", act("__id('schema-type-videoPost').click()")},
      {"the type's tabs", "__id('schema-tab-edit')", act("__id('schema-tab-edit').click()")},
      {"the create form", "__id('schema-mode-create')", act("__id('schema-mode-create').click()")},
      {"the channel picker", "__q('input[data-testid=schema-form-channelId]')"
       " && __q('input[data-testid=schema-form-channelId]').placeholder === 'Search channel...'",
       act(type_into("schema-form-channelId", "Side"))},
      {"the channel found", "__q('.ref-picker-results') && Array.from(__q('.ref-picker-results').querySelectorAll('button'))"
       ".some((b) => b.textContent.startsWith('Side panel'))",
       act("__q('.ref-picker').scrollIntoView({ block: 'center' }); document.querySelectorAll('[data-testid=toast-dismiss]')"
           ".forEach((b) => b.click())")},
      {"the picker in view", "!__q('[data-testid=toast-info]') && __q('.ref-picker').getBoundingClientRect().bottom < window.innerHeight",
       shoot("tessra_schema_reference_picker.png", &run)},
  });
  ASSERT_EQ(run.failure, "") << err.text();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(menu_title, "null");
  // The names follow the deck's slide order: title-screen, statement, bars. The middle one is the
  // slide with the oversized number, so this also shows that it was not dropped.
  EXPECT_EQ(slide_kinds, "Title,Statement,Bar chart");
  // Parsing with exceptions off turns an empty or malformed answer into a value that equals
  // nothing expected, so the check fails and prints the raw text instead of throwing.
  EXPECT_EQ(json::parse(icons, nullptr, false), json({{"noFontIcons", true}, {"inspect", true}})) << icons;
  EXPECT_EQ(g.admin->wait_exit(kDeadlineMs), 0) << g.admin->output();
  for (const char* shot : {"tessra_discussion_name_missing.png", "tessra_chat_long_word.png", "tessra_chat_menu.png",
                           "tessra_trash_tab.png", "tessra_people_arrow.png", "tessra_channel_side_panel.png",
                           "tessra_music_without_side_panel.png", "tessra_presentation_import.png",
                           "tessra_schema_reference_picker.png"})
    EXPECT_GT(fs::file_size(artifact(shot)), 0u) << shot;
}

}  // namespace
