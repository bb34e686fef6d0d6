// The music and albums screens in the real window under Xvfb beside a real quor-core:
// tracks chosen in the file input are stored, play from the media server and reorder by
// dragging; photos show in the album grid and open full size, and a text file named
// .png is refused with the picture message and never stored. Screenshots go to the
// artifacts.
#include <cairo.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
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

// Milliseconds, counted separately for the core's start and for the admin tool's exit, so a slow
// start takes nothing from the later wait.
constexpr int kDeadlineMs = 30000;

// The length is passed along, so zero bytes inside a WAV or PNG do not cut the input short. GLib
// allocates the result; it is copied before g_free releases it.
std::string base64(const std::string& bytes) {
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(enc);
  g_free(enc);
  return out;
}

// Appends the low n bytes of v, lowest first, whatever the host's byte order. n may be at most 4,
// as a shift by 32 is undefined here. For example v = 8000 (0x1f40) with n = 4 gives 40 1f 00 00.
void put_le(std::string& out, uint32_t v, int n) {
  for (int i = 0; i < n; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A mono 16-bit sine tone as a WAV file.
std::string tone_wav(double hz, double seconds) {
  // At 8000 samples a second, a tone of 4 seconds has 32000 samples, which is 64000 bytes of
  // sound.
  const uint32_t rate = 8000;
  const uint32_t samples = static_cast<uint32_t>(rate * seconds);
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 is 36, plus two
  // bytes a sample. Four seconds give 64036.
  put_le(out, 36 + samples * 2, 4);
  out += "WAVEfmt ";
  // Length of the format block that follows: 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes. The order and
  // widths of the next six writes are fixed by the WAV format.
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, rate, 4);
  // Bytes per second, then bytes per sample frame, then bits per sample; with one 16-bit channel
  // these are 16000, 2 and 16. They must agree with the rate and channel count above.
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, samples * 2, 4);
  for (uint32_t i = 0; i < samples; i++) {
    // The peak of 8000 is about a quarter of the 16-bit range, so the narrowing below cannot
    // overflow.
    const double v = std::sin(2 * M_PI * hz * i / rate) * 8000;
    // Goes through int16_t first because converting a negative double straight to an unsigned type
    // is undefined. A sample of -1 becomes 0xffff and is written as ff ff.
    put_le(out, static_cast<uint32_t>(static_cast<int16_t>(v)) & 0xffff, 2);
  }
  return out;
}

// A picture of two coloured halves, so each photo looks different in the grid.
std::string two_tone_png(double r, double g, double b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 640, 480);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  // The right half gets the complement of the left: 0.9, 0.1, 0.1 is painted beside 0.1, 0.9, 0.9.
  // The rectangle starts at x = 320, the middle of the 640 pixels.
  cairo_set_source_rgb(cr, 1 - r, 1 - g, 1 - b);
  cairo_rectangle(cr, 320, 0, 320, 480);
  cairo_fill(cr);
  cairo_destroy(cr);
  return png_of(s);
}

// bytes holds the raw content, which need not be text; name and type end up as JavaScript strings.
struct PageFile {
  std::string name, type, bytes;
};

// Puts the files into the hidden file input of `testid` as the picker would.
std::string choose_files(const std::string& testid, const std::vector<PageFile>& files) {
  // Builds one script that makes a File from each entry. The content travels as base64 because raw
  // bytes could not stand in a script or pass through json, whose dump() throws on invalid UTF-8.
  // atob then yields one character per byte, and charCodeAt turns these back into numbers. dump()
  // also adds the quotes and escapes names and types.
  std::string js = "(() => { const dt = new DataTransfer();";
  for (const auto& f : files) {
    js += " dt.items.add(new File([Uint8Array.from(atob(" + json(base64(f.bytes)).dump() +
          "), (c) => c.charCodeAt(0))], " + json(f.name).dump() + ", { type: " + json(f.type).dump() + " }));";
  }
  // Setting input.files from a script fires no event, so the change event is sent by hand,
  // bubbling so that listeners higher up hear it too. testid goes into the selector unescaped and
  // must therefore be a plain name.
  js += " const input = __q('[data-testid=" + testid + "]');"
        " input.files = dt.files; input.dispatchEvent(new Event('change', { bubbles: true })); })()";
  return js;
}

// Serves twice: as the content of the false picture, and at the end as what no stored file may
// contain.
const std::string kText = "shopping: tea, jam, bread\n";
const std::string kNotAPicture =
    "notes.png is not a picture: its content is not an image that can be shown. Choose a PNG, JPEG or WebP image.";

// The contents kept in the file store under dir: files named by a 64-digit hash.
std::set<std::string> stored_files(const fs::path& dir) {
  // The walk reports errors through ec instead of throwing. A missing directory gives an empty
  // set, and an error midway ends the walk with what was found until then.
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Both the parent directory's name and the 64 lowercase hex digits must match, which keeps
    // other files under the test's home, such as stderr.log, out of the set.
    if (it->is_regular_file() && it->path().parent_path().filename() == "files" && name.size() == 64 &&
        name.find_first_not_of("0123456789abcdef") == std::string::npos)
      out.insert(it->path().string());
  }
  return out;
}

// Put in front of the first step's click, so later steps can use these functions. One DataTransfer
// is made at dragstart and shared by the dragover, drop and dragend that follow, so what the page
// stores in it at the start is still there at the drop.
const char* const kHelpers = R"JS(
window.__titles = () => Array.from(document.querySelectorAll('.track-item .track-title')).map((e) => e.textContent).join(',');
// A drag of one row onto another in the order a real one runs; each part waits for the
// page to have taken the one before.
window.__dt = null;
window.__fire = (type, id) => __id(id).dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: window.__dt }));
window.__dragStart = (from) => { window.__dt = new DataTransfer(); window.__fire('dragstart', `track-item-${from}`); };
window.__audio = () => __id('player-audio');
true;
)JS";

TEST(TessraMediaLists, TrackFromAFilePlaysAndThePlaylistReorders) {
  TempHome home("tessra-music");
  Core core = start_core(home);
  // The socket is usable only once the core has announced its transport, so the window and the
  // admin tool must not start before this.
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kDeadlineMs)) << core.proc->output();
  // Must be set before run_steps opens the window, so that the window finds this test's core.
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  // Runs beside the window and is waited for only after the steps, so granting the identity and
  // driving the page can overlap.
  quor_test::CoreProcess admin(TESSRA_ADMIN_BIN, home.dir.string(),
                               {"--socket", core.sock, "--name", "Ada", "--wait", "30"});

  // The two dots in low.tone.wav tell dropping the last extension (low.tone) from cutting at the
  // first dot (low). The 4 seconds fix later numbers: the player shows 0:04, and a click at 0.75
  // of the seek bar lands at second 3.
  const std::string add_tracks = choose_files(
      "track-file-input", {{"low.tone.wav", "audio/wav", tone_wav(220, 4)}, {"high.wav", "audio/wav", tone_wav(880, 4)}});
  StepRun run;
  // Each step is a name for failure messages, a page condition and the action to run once it
  // holds; a condition of true goes straight on. Dropping row 0 on row 1 turns low.tone,high into
  // high,low.tone while low.tone stays current, now at row 1. So Previous has a track to go to,
  // and after Next the button is disabled. Jumping to 0.3 seconds before the end lets the last
  // track finish by itself.
  std::vector<Step> steps = {
      {"the application frame", "__id('nav-music')",
       act(std::string(kHelpers) + "__id('nav-music').click()")},
      {"the music screen", "__id('playlists-empty') && __id('no-playlist-selected')",
       act(type_into("playlist-name-input", "  Evening  "))},
      {"the name typed", "!__id('playlist-create-button').disabled", act("__id('playlist-create-button').click()")},
      {"the playlist in the list",
       "__q('[data-testid^=playlist-item-]').textContent.includes('Evening')"
       " && __q('[data-testid^=playlist-item-]').textContent.includes('0 tracks')",
       act("__q('[data-testid^=playlist-item-]').click()")},
      {"the empty playlist", "__id('tracks-empty')", act(add_tracks)},
      {"both tracks, named without their last extension", "window.__titles() === 'low.tone,high'",
       act("__id('track-select-0').click()")},
      // Paused before the seek, so that the rest does not race the track's end.
      {"the first track playing from the media server",
       "window.__audio() && window.__audio().src.startsWith('http://127.0.0.1:9123/video/')"
       " && !window.__audio().paused && window.__audio().currentTime > 0.2"
       " && __id('player-duration').textContent === '0:04'",
       act("__id('player-play').click()")},
      {"the track paused", "window.__audio().paused && __id('player-bar').dataset.playing === 'false'",
       act("(() => { const s = __id('player-seek'); const r = s.getBoundingClientRect();"
           " s.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: r.left + r.width * 0.75, clientY: r.top + 1 })); })()")},
      {"the seek to three quarters", "Math.abs(window.__audio().currentTime - 3) < 0.1", shoot("tessra_music.png", &run)},
      {"the screenshot", "true", act("window.__dragStart(0)")},
      {"the drag started", "true", act("window.__fire('dragover', 'track-item-1')")},
      {"the row under the drag marked", "__id('track-item-1').classList.contains('drop-target')",
       act("window.__fire('drop', 'track-item-1'); window.__fire('dragend', 'track-item-0')")},
      {"the reordered list with the playing track followed",
       "window.__titles() === 'high,low.tone' && __q('.track-item.current')"
       " === __id('track-item-1') && __id('player-bar').textContent.includes('low.tone')",
       act("__id('player-prev').click()")},
      {"the previous track plays", "__id('player-bar').textContent.includes('high') && window.__audio()"
       " && window.__audio().src.length > 0 && !window.__audio().paused", act("__id('player-next').click()")},
      {"the last track", "__id('player-next').disabled && window.__audio() && !window.__audio().paused",
       act("window.__audio().currentTime = window.__audio().duration - 0.3")},
      {"the player gone after the last track ended",
       "!__id('player-bar') && __q('[data-testid^=playlist-item-]').textContent.includes('2 tracks')",
       nullptr},
  };
  run_steps(run, std::move(steps));

  // Checked first, as it names the step that stuck; the output of the window and the admin tool is
  // printed with it.
  ASSERT_EQ(run.failure, "") << err.text() << admin.output();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(admin.wait_exit(kDeadlineMs), 0) << admin.output();
  // file_size throws when the file is missing, so a screenshot never written fails the test just
  // as an empty one does.
  EXPECT_GT(fs::file_size(artifact("tessra_music.png")), 0u);
}

TEST(TessraMediaLists, PhotosShowInTheAlbumGridAndOpenFullSize) {
  TempHome home("tessra-albums");
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kDeadlineMs)) << core.proc->output();
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  quor_test::CoreProcess admin(TESSRA_ADMIN_BIN, home.dir.string(),
                               {"--socket", core.sock, "--name", "Ada", "--wait", "30"});

  // Names and order matter: the steps expect red at cell 0, green at 1 and blue at 2. The sources
  // are 640 pixels wide while the viewer step waits for 720, so the picture shown there is a
  // scaled one, not the stored file.
  const std::string add_photos = choose_files("photo-file-input", {{"red.png", "image/png", two_tone_png(0.9, 0.1, 0.1)},
                                                                   {"green.png", "image/png", two_tone_png(0.1, 0.8, 0.2)},
                                                                   {"blue.png", "image/png", two_tone_png(0.1, 0.2, 0.9)}});
  // A text file named as a picture: the album's Add Photos must refuse it.
  const std::string add_text = choose_files("photo-file-input", {{"notes.png", "image/png", kText}});
  // Filled by a step below through a reference, so it has to be declared before the steps and
  // outlive run_steps.
  std::set<std::string> stored_before;
  // Every cell's picture has loaded from the media server (the banner keeps a hidden img).
  const std::string grid_loaded =
      "document.querySelectorAll('[data-testid^=photo-cell-]').length === 3 && Array.from(document.querySelectorAll("
      "'[data-testid^=photo-cell-] img')).every((i) => i.complete && i.naturalWidth > 0 && i.src.includes('/720p'))";
  StepRun run;
  // Opening cell 1 must show green.png as 2 / 3. Removing cell 0 then leaves two photos with
  // green.png first, and that is the state the refused file must not change. The refusal step also
  // waits for the upload notice to go, so the album is not judged while an upload still runs.
  std::vector<Step> steps = {
      {"the application frame", "__id('nav-albums')",
       act(std::string(kHelpers) + "__id('nav-albums').click()")},
      {"the albums screen", "__id('albums-empty')",
       act(type_into("album-name-input", "Holiday"))},
      {"the name typed", "!__id('album-create-button').disabled", act("__id('album-create-button').click()")},
      {"the album in the list", "__q('[data-testid^=album-item-]').textContent.includes('0 photos')",
       act("__q('[data-testid^=album-item-]').click()")},
      {"the empty album", "__id('photos-empty')", act(add_photos)},
      {"three photos in the grid, in the chosen order",
       grid_loaded + " && __id('photo-cell-0').getAttribute('aria-label') === 'red.png'"
                     " && __id('photo-cell-2').getAttribute('aria-label') === 'blue.png'"
                     " && __q('[data-testid^=album-item-]').textContent.includes('3 photos')",
       shoot("tessra_albums.png", &run)},
      {"the screenshot", "true", act("__id('photo-cell-1').click()")},
      {"the second photo full size",
       "__id('image-viewer') && __id('image-viewer').textContent.includes('green.png')"
       " && __id('image-viewer').textContent.includes('2 / 3')"
       " && __id('image-viewer').querySelector('img').complete"
       " && __id('image-viewer').querySelector('img').naturalWidth === 720",
       shoot("tessra_album_viewer.png", &run)},
      {"the viewer shot", "true", act("__q('.modal-close').click()")},
      {"the viewer closed", "!__id('image-viewer')", act("__id('photo-remove-0').click()")},
      {"the removed photo gone", "document.querySelectorAll('[data-testid^=photo-cell-]').length === 2"
       " && __id('photo-cell-0').getAttribute('aria-label') === 'green.png'",
       [&](WebKitWebView* view, std::function<void()> next) {
         // Taken after the three uploads and the removal but before the text file is chosen, so
         // any difference later comes from that last choice.
         stored_before = stored_files(home.dir);
         // next is handed on rather than called here, so the run continues from page_do and not
         // ahead of the script that chooses the file.
         page_do(view, add_text, std::move(next));
       }},
      {"the text file refused with the message, the album as it was",
       "Array.from(document.querySelectorAll('[data-testid=toast-error]')).some((t) => t.textContent.includes(" +
           json(kNotAPicture).dump() + ")) && document.querySelectorAll('[data-testid^=photo-cell-]').length === 2"
           " && __q('[data-testid^=album-item-]').textContent.includes('2 photos')"
           " && !document.body.textContent.includes('Uploading...')"
           // shown once its entrance has run, for the picture
           " && __q('[data-testid=toast-error]').getAnimations().every((x) => x.playState === 'finished')",
       shoot("tessra_album_refused.png", &run)},
  };
  run_steps(run, std::move(steps));

  ASSERT_EQ(run.failure, "") << err.text() << admin.output();
  // The refused file never entered the file store.
  const std::set<std::string> stored_after = stored_files(home.dir);
  // Compares paths, so a file added and a file lost would both show.
  EXPECT_EQ(stored_after, stored_before);
  // Removing a photo from the album leaves its content in the store, hence 3 and not 2. The count
  // also keeps the comparison above from passing on two empty sets.
  EXPECT_EQ(stored_after.size(), 3u) << "the three photos, the removed one too";
  for (const auto& path : stored_after) {
    std::ifstream in(path, std::ios::binary);
    // Equal paths say nothing about contents, so each file is read in full to rule out the text
    // having been written under an existing name.
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}), kText) << path;
  }
  EXPECT_EQ(run.status, 0);
  // Zero means the tool finished its own work too, which the page steps alone do not prove.
  EXPECT_EQ(admin.wait_exit(kDeadlineMs), 0) << admin.output();
  EXPECT_GT(fs::file_size(artifact("tessra_albums.png")), 0u);
  EXPECT_GT(fs::file_size(artifact("tessra_album_viewer.png")), 0u);
}

}  // namespace
