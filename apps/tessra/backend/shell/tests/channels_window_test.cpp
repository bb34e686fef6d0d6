// The channels screen in the real window under Xvfb beside a real quor-core: a channel
// made in its form is listed and subscribed to, a video chosen in the native picker is
// posted to it and plays from the media server with a seek, and closing the player
// leaves its position in "Continue Watching". The window is then closed and this program
// run again on the same home and core: the restarted window still offers the video at
// its position and resumes there. On a second machine the post's video is missing, is
// fetched from the first when asked, with its progress shown, and then plays.
// Screenshots go to the artifacts.
#include <glib.h>
#include <gst/gst.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quor-core/testing/quor_test_client.h"
#include "tessra/backend/files/file_store.h"
#include "two_nodes.h"
#include "window_steps.h"
#include "window_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

constexpr int kDeadlineMs = 30000;
constexpr const char* kRestartEnv = "TESSRA_CHANNELS_RESTARTED";
// Playing past half a second, from the one click on the tile: a start the web view's
// media pipeline leaves stuck waiting is the player's own to recover (it reloads the
// video), so the test never presses play.
const std::string kPlaying = "!window.__video().paused && window.__video().currentTime > 0.5";

// Six seconds of a moving test picture as VP8 in WebM, which the web view's media
// stack plays with the decoders the program depends on. Empty when encoding failed.
// A heavy clip is noise kept near losslessly at four pictures a second: a few
// transfer chunks, light to decode, which a fetch over a slowed link takes seconds
// for, so the transfer reports its progress on the way.
std::string write_test_video(const fs::path& path, bool heavy = false) {
  gst_init(nullptr, nullptr);
  const std::string picture = heavy ? "num-buffers=24 pattern=snow ! video/x-raw,width=320,height=240,framerate=4/1"
                                    : "num-buffers=72 pattern=ball ! video/x-raw,width=320,height=240,framerate=12/1";
  const std::string coding = heavy ? "vp8enc deadline=1 target-bitrate=200000000 min-quantizer=0 max-quantizer=0"
                                   : "vp8enc deadline=1";
  const std::string desc = "videotestsrc " + picture + " ! " + coding +
                           " ! webmmux ! filesink location=\"" + path.string() + "\"";
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
  if (!pipeline) {
    std::string why = err ? err->message : "no pipeline";
    g_clear_error(&err);
    return "pipeline: " + why;
  }
  g_clear_error(&err);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  std::string failure;
  if (!msg) failure = "no end of stream within a minute";
  else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    failure = e ? e->message : "encode error";
    g_clear_error(&e);
  }
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return failure;
}

// The player, and what its element goes through on the console (mirrored to standard
// error, so a failed run shows it).
const char* const kHelpers = R"JS(
window.__video = () => __q('video.video-player');
for (const t of ['loadedmetadata', 'canplay', 'play', 'playing', 'pause', 'waiting', 'stalled', 'seeked', 'error', 'abort',
  'emptied', 'ended']) {
  document.addEventListener(t, (e) => {
    const v = e.target;
    if (v.tagName !== 'VIDEO') return;
    console.log('[video]', t, `t=${v.currentTime.toFixed(2)} ready=${v.readyState} net=${v.networkState}`,
      `paused=${v.paused} error=${v.error ? v.error.code + ' ' + v.error.message : 'none'}`);
  }, true);
}
true;
)JS";

TEST(TessraChannels, ChannelIsCreatedSubscribedAndItsVideoPlaysAndIsOfferedToContinue) {
  TempHome home("tessra-channels");
  const fs::path clip = home.dir / "clip.webm";
  ASSERT_EQ(write_test_video(clip), "");
  ASSERT_GT(fs::file_size(clip), 1000u);
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kDeadlineMs)) << core.proc->output();
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  quor_test::CoreProcess admin(TESSRA_ADMIN_BIN, home.dir.string(),
                               {"--socket", core.sock, "--name", "Ada", "--wait", "30"});

  std::unique_ptr<PickAnswerer> picker;
  StepRun run;
  const std::string card = "__q('[data-testid^=channel-card-]')";
  std::vector<Step> steps = {
      {"the application frame", "__id('nav-channels')",
       act(std::string(kHelpers) + "__id('nav-channels').click()")},
      {"the empty channels screen", "__id('channels-empty')", act("__id('channel-create').click()")},
      {"the channel form", "__id('channel-composer')",
       act(type_into("channel-name-input", "Garden diary") + ";" + type_into("channel-description-input", "  Weekly clips  "))},
      {"the form filled", "!__id('channel-submit-button').disabled", act("__id('channel-submit-button').click()")},
      {"the channel card", "!__id('channel-composer') && " + card + " && " + card +
                               ".textContent.includes('Garden diary') && " + card + ".textContent.includes('Weekly clips')",
       shoot("tessra_channels.png", &run)},
      {"the grid shot", "true", act(card + ".click()")},
      {"the channel view with its rights", "__id('channel-view') && __id('channel-addVideo')"
       " && __id('channel-edit') && __id('channel-subscribe').textContent === 'Subscribe'",
       act("__id('channel-subscribe').click()")},
      {"the subscription", "__id('channel-subscribe').textContent === 'Unsubscribe'",
       act("__id('channel-addVideo').click()")},
      {"the video form with the channel chosen",
       "__id('video-post-composer') && __id('video-channel-fixed').textContent.includes('Garden diary')",
       [&](WebKitWebView* v, auto next) {
         picker = std::make_unique<PickAnswerer>(clip.string());
         page_do(v, type_into("video-title-input", "First sprouts") + ";" + type_into("video-description-input", "Day one") +
                        "; __id('video-file-slot-browse').click(); 0",
                 next);
       }},
      {"the picked video in its slot", "__id('video-file-slot-name') && __id('video-file-slot-name').textContent === 'clip.webm'"
       " && !__id('video-submit-button').disabled",
       shoot("tessra_video_form.png", &run)},
      {"the form shot", "true", act("__id('video-submit-button').click()")},
      {"the post in the channel", "!__id('video-post-composer') && __id('video-post-compact')"
       " && __id('video-post-compact-info').textContent.includes('First sprouts')"
       // Until the tile knows the file is here, a click asks peers for it instead of playing.
       " && __id('video-post-compact').querySelector('.video-tile')"
       " && !__id('video-post-compact').querySelector('.video-tile').textContent.includes('Click to download')",
       act("__id('video-post-compact').querySelector('.video-tile').click()")},
      // The tile's one click plays: the player starts by itself.
      {"the player", "window.__video() && window.__video().readyState >= 1 && window.__video().duration > 5",
       nullptr},
      {"the video playing", kPlaying,
       act("window.__video().pause(); window.__video().currentTime = 4")},
      {"the seek to four seconds", "window.__video().paused && !window.__video().seeking"
       " && Math.abs(window.__video().currentTime - 4) < 0.2 && window.__video().readyState >= 2",
       shoot("tessra_video_player.png", &run)},
      {"the player shot", "true", act("__click('.modal-close')")},
      {"the player closed", "!window.__video()", act("__id('channels-continue').click()")},
      {"the position offered to continue",
       "__id('continue-watching-list') && __id('continue-watching-list').textContent.includes('0:04 / 0:06')",
       shoot("tessra_continue_watching.png", &run)},
      {"the continue shot", "true", act("__id('channels-subscriptions').click()")},
      {"the subscription listed", "__id('subscriptions-panel') && __id('subscriptions-panel').textContent.includes('Garden diary')",
       nullptr},
  };
  run_steps(run, std::move(steps));

  ASSERT_EQ(run.failure, "") << err.text() << admin.output();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(admin.wait_exit(kDeadlineMs), 0) << admin.output();

  // The window again as a new process on the same home, core and network.
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  setenv(kRestartEnv, "1", 1);
  quor_test::CoreProcess again(self, home.dir.string(),
                               {"--gtest_filter=TessraChannels.RestartedWindowOffersTheSavedPosition"});
  unsetenv(kRestartEnv);
  const int again_status = again.wait_exit(kStepMs * 3);
  ASSERT_EQ(again_status, 0) << again.output();
  EXPECT_NE(again.output().find("[  PASSED  ] 1 test"), std::string::npos) << again.output();
  for (const char* shot : {"tessra_channels.png", "tessra_video_form.png", "tessra_video_player.png", "tessra_continue_watching.png",
                           "tessra_continue_watching_restarted.png", "tessra_video_resumed.png"})
    EXPECT_GT(fs::file_size(artifact(shot)), 0u) << shot;
}

// The restarted window, run by the test above on its home and core; skipped when run alone.
TEST(TessraChannels, RestartedWindowOffersTheSavedPosition) {
  const char* restarted = std::getenv(kRestartEnv);
  if (!restarted || !*restarted) GTEST_SKIP() << "run by ChannelIsCreatedSubscribedAndItsVideoPlaysAndIsOfferedToContinue";
  StepRun run;
  const std::string entry = "__id('continue-watching-list').querySelector('.watch-entry')";
  run_steps(run, {
      {"the application frame", "__id('nav-channels')",
       act(std::string(kHelpers) + "__id('nav-channels').click()")},
      {"the channels screen", "__id('channels-continue')", act("__id('channels-continue').click()")},
      {"the saved position offered", "__id('continue-watching-list') && " + entry +
                                         " && __id('continue-watching-list').textContent.includes('0:04 / 0:06')",
       shoot("tessra_continue_watching_restarted.png", &run)},
      {"the list shot", "true", act(entry + ".querySelector('button').click()")},
      {"the player resumed at its position", "window.__video() && window.__video().readyState >= 2"
       " && !window.__video().seeking && Math.abs(window.__video().currentTime - 4) < 0.5",
       shoot("tessra_video_resumed.png", &run)},
  });
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.status, 0);
}

// Records what the first video tile shows: the progress ring's percent while the file
// comes over, and whether the tile offers to play.
const char* const kWatchTile = R"JS((() => {
  window.__tiles = [];
  let last = '';
  const look = () => {
    const tile = __q('.video-tile');
    const ring = tile && tile.querySelector('[data-testid=progress-ring]');
    const now = {
      tile: Boolean(tile),
      ring: ring ? Number(ring.getAttribute('data-percent')) : null,
      text: tile ? tile.textContent : null,
    };
    const key = JSON.stringify(now);
    if (key !== last) { last = key; window.__tiles.push({ ...now, at: Math.round(performance.now()) }); }
  };
  new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
  setInterval(look, 50);
})(), 0)JS";

constexpr const char* kPeerEnv = "TESSRA_CHANNELS_PEER_DIR";

std::string netns_of(const char* pid) {
  char buf[64] = {0};
  const std::string link = std::string("/proc/") + pid + "/ns/net";
  return readlink(link.c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
}

// Slows loopback to 8 Mbit/s (its burst above one 64 KiB packet), only in a network
// namespace of this test's own (the CTest entry runs it in one): a fetch between the
// cores then lasts seconds whatever the machine. False when it did not.
bool slow_loopback() {
  const std::string own = netns_of("self");
  if (own.empty() || own == netns_of("1")) return false;
  return std::system("PATH=\"$PATH:/usr/sbin:/sbin\" tc qdisc add dev lo root tbf rate 8mbit burst 256kb latency 1s") == 0;
}

// Two instances in real windows, each with its own core: once B's channels screen is open
// and empty, A creates a public channel in its form and posts a video in it; the channel
// shows up on B's open screen, and B's tile asks A for
// the file when clicked, shows the transfer's progress, and then the video plays from B's
// own media server. B is this program run again in a network of its own (its media server
// needs its own 127.0.0.1:9123), reaching its core by the core's Unix socket.
TEST(TessraChannels, VideoOfAnotherInstanceIsFetchedOnDemandWithProgressAndPlays) {
  using namespace tessra::testing;
  const bool slowed = slow_loopback();
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_granted_core(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_granted_core(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(make_contacts(a, b));

  TempHome home("tessra-channels-two");
  const fs::path clip = home.dir / "clip.webm";
  ASSERT_EQ(write_test_video(clip, true), "");
  const fs::path shared = home.dir / "peer";
  fs::create_directories(shared);

  auto peer = start_peer_instance(kPeerEnv, shared, a, b, "TessraChannels.PeerInstanceFetchesTheVideo");
  ASSERT_TRUE(peer);

  StderrCapture err(home.dir / "stderr.log");
  std::unique_ptr<PickAnswerer> picker;
  StepRun run;
  const std::string card = "__q('[data-testid^=channel-card-]')";
  run_steps(run, {
      {"the application frame", "__id('nav-channels')",
       act(std::string(kHelpers) + "__id('nav-channels').click()")},
      {"the empty channels screen, B's open too", "__id('channels-empty')", act("__id('channel-create').click()"),
       [&] { return fs::exists(shared / "screen-open"); }},
      {"the channel form", "__id('channel-composer')",
       act(type_into("channel-name-input", "Shared garden") + ";" + type_into("channel-description-input", "From Alice"))},
      {"the form filled, the channel public", "__id('share-current-text').textContent.startsWith('Public')"
       " && !__id('channel-submit-button').disabled",
       act("__id('channel-submit-button').click()")},
      {"the channel card", "!__id('channel-composer') && " + card + " && " + card + ".textContent.includes('Shared garden')",
       act(card + ".click()")},
      {"the channel view", "__id('channel-view') && __id('channel-addVideo')", act("__id('channel-addVideo').click()")},
      {"the video form", "__id('video-post-composer')",
       [&](WebKitWebView* v, auto next) {
         picker = std::make_unique<PickAnswerer>(clip.string());
         page_do(v, type_into("video-title-input", "Alice's sprouts") + ";" + type_into("video-description-input", "Day two") +
                        "; __id('video-file-slot-browse').click(); 0",
                 next);
       }},
      {"the picked video", "__id('video-file-slot-name') && !__id('video-submit-button').disabled",
       act("__id('video-submit-button').click()")},
      {"the post in A's channel, its file here", "!__id('video-post-composer') && __id('video-post-compact')"
       " && __id('video-post-compact').querySelector('.video-tile')"
       " && !__id('video-post-compact').querySelector('.video-tile').textContent.includes('Click to download')",
       shoot("tessra_video_peer_posted.png", &run)},
      // A's window stays open, and its core with the file, until B has played it.
      {"B done", "true", nullptr, [&] { return fs::exists(shared / "tiles.json"); }},
  });
  const int peer_status = peer->wait_exit(kStepMs * 3);
  ASSERT_EQ(run.failure, "") << "peer:\n" << peer->output() << "\nA:\n" << err.text();
  ASSERT_EQ(peer_status, 0) << peer->output();
  EXPECT_NE(peer->output().find("[  PASSED  ] 1 test"), std::string::npos) << peer->output();
  // B holds the very bytes A posted, and its tile showed the transfer's progress.
  EXPECT_EQ(read_all(shared / "fetched.webm"), read_all(clip));
  const json seen = json::parse(read_all(shared / "tiles.json"), nullptr, false);
  ASSERT_TRUE(seen.is_array()) << read_all(shared / "tiles.json");
  // The ring follows the transfer's progress notices: it rises, and shows a share
  // between none and all of the file on the way.
  std::vector<int> rings;
  for (const auto& t : seen)
    if (t["ring"].is_number()) rings.push_back(t["ring"].get<int>());
  ASSERT_FALSE(rings.empty()) << seen;
  std::printf("the ring showed:");
  for (int r : rings) std::printf(" %d%%", r);
  std::printf("\n");
  EXPECT_TRUE(std::is_sorted(rings.begin(), rings.end())) << seen;
  if (slowed)
    EXPECT_TRUE(std::any_of(rings.begin(), rings.end(), [](int r) { return r > 0 && r < 100; })) << seen;
  else
    std::printf("loopback not slowed (no network namespace of its own): the ring's moves are not checked\n");
  // B's page mirrors its console: a reload of a stuck video shows there.
  const std::string peer_out = peer->output();
  for (size_t at = peer_out.find("[media] stalled at"); at != std::string::npos; at = peer_out.find("[media] stalled at", at + 1))
    std::printf("B's player: %s\n", peer_out.substr(at, peer_out.find('\n', at) - at).c_str());
  for (const char* shot : {"tessra_video_peer_posted.png", "tessra_video_peer_missing.png", "tessra_video_peer_fetching.png",
                           "tessra_video_peer_playing.png", "tessra_video_peer_tile_frame.png",
                           "tessra_video_peer_transfer_named.png"})
    EXPECT_GT(fs::file_size(artifact(shot)), 0u) << shot;
}

// B's window, run by the test above; skipped when run alone. One click on the missing
// video's tile fetches it, shows the progress, and plays it once it is here.
TEST(TessraChannels, PeerInstanceFetchesTheVideo) {
  const char* dir = std::getenv(kPeerEnv);
  if (!dir || !*dir) GTEST_SKIP() << "run by VideoOfAnotherInstanceIsFetchedOnDemandWithProgressAndPlays";
  const fs::path shared = dir;
  TempHome home("tessra-channels-peer");
  std::string tiles, hash;
  StepRun run;
  const std::string card = "__q('[data-testid^=channel-card-]')";
  const std::string tile = "__id('video-post-compact').querySelector('.video-tile')";
  run_steps(run, {
      {"the application frame", "__id('nav-channels')",
       act(std::string(kHelpers) + kWatchTile + "; __id('nav-channels').click()")},
      // The screen stays open while A's channel comes over.
      {"the empty channels screen", "__id('channels-empty')",
       [&](WebKitWebView*, auto next) {
         std::ofstream(shared / "screen-open") << "1";
         next();
       }},
      {"A's channel", card + " && " + card + ".textContent.includes('Shared garden')", act(card + ".click()")},
      {"A's post, its file not here", "__id('video-post-compact') && " + tile + " && " + tile +
                                          ".textContent.includes('Click to download')",
       shoot("tessra_video_peer_missing.png", &run)},
      // The missing video shows a picture, not its file name and type.
      {"the missing shot", "true", act(tile + ".click()")},
      {"the transfer's progress", "window.__tiles.some((t) => t.ring !== null)", shoot("tessra_video_peer_fetching.png", &run)},
      // The one click was enough: the player opens once the file is here, and plays.
      {"the player, from the first click", "window.__video() && window.__video().readyState >= 1 && window.__video().duration > 5",
       nullptr},
      {"the video playing", kPlaying,
       shoot("tessra_video_peer_playing.png", &run)},
      {"the file's hash", "true", read_into(tile + ".getAttribute('data-testid').slice('video-tile-'.length)", &hash)},
      {"what the tile showed", "true", read_into("JSON.stringify(window.__tiles)", &tiles)},
      {"the player closes", "true", act("__click('.modal-close')")},
      // Now that the file is here, the tile shows a frame of it.
      {"the tile's frame", "!window.__video() && " + tile + ".querySelector('video.video-tile-frame')"
       " && " + tile + ".querySelector('video.video-tile-frame').readyState >= 2",
       shoot("tessra_video_peer_tile_frame.png", &run)},
      // The transfers list names the download by its file, not its hash.
      {"the frame shot", "true", act("__id('nav-settings').click()")},
      {"the settings", "__id('settings-tab-transfers')", act("__id('settings-tab-transfers').click()")},
      {"the download named", "__q('[data-testid=transfers-panel] .transfer-name')"
       " && Array.from(document.querySelectorAll('[data-testid=transfers-panel] .transfer-name')).some((e) => e.textContent === 'clip.webm')",
       shoot("tessra_video_peer_transfer_named.png", &run)},
  });
  ASSERT_EQ(run.failure, "") << tiles;
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(hash.size(), 64u) << hash;
  // Before the file came, the tile named no file and type in place of a picture.
  EXPECT_EQ(tiles.find("video/webm"), std::string::npos) << tiles;
  fs::copy_file(tessra::files::content_path(home.state_dir(), hash), shared / "fetched.webm");
  std::ofstream(shared / "tiles.json") << tiles;
}

}  // namespace
