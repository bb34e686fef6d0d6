// The channels screen in the real window under Xvfb beside a real quor-core: a channel
// made in its form is listed and subscribed to, a video chosen in the native picker is
// posted to it and plays from the media server with a seek, and closing the player
// leaves its position in "Continue Watching". Screenshots go to the artifacts.
#include <glib.h>
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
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

constexpr int kDeadlineMs = 30000;

// Six seconds of a moving test picture as VP8 in WebM, which the web view's media
// stack plays with the decoders the program depends on. Empty when encoding failed.
std::string write_test_video(const fs::path& path) {
  gst_init(nullptr, nullptr);
  const std::string desc =
      "videotestsrc num-buffers=72 pattern=ball ! video/x-raw,width=320,height=240,framerate=12/1"
      " ! vp8enc deadline=1 ! webmmux ! filesink location=\"" + path.string() + "\"";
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

// Sets a React-controlled input's or text area's value as typing would.
std::string type_into(const std::string& testid, const std::string& text) {
  return "(() => { const el = document.querySelector('[data-testid=" + testid + "]');"
         " const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
         " Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, " + json(text).dump() + ");"
         " el.dispatchEvent(new Event('input', { bubbles: true })); })()";
}

const char* const kHelpers = R"JS(
window.__q = (id) => document.querySelector(`[data-testid="${id}"]`);
window.__video = () => document.querySelector('video.video-player');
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
  const std::string card = "document.querySelector('[data-testid^=channel-card-]')";
  std::vector<Step> steps = {
      {"the application frame", "document.querySelector('[data-testid=nav-channels]')",
       act(std::string(kHelpers) + "window.__q('nav-channels').click()")},
      {"the empty channels screen", "window.__q('channels-empty')", act("window.__q('channel-create').click()")},
      {"the channel form", "window.__q('channel-composer')",
       act(type_into("channel-name-input", "Garden diary") + ";" + type_into("channel-description-input", "  Weekly clips  "))},
      {"the form filled", "!window.__q('channel-submit-button').disabled", act("window.__q('channel-submit-button').click()")},
      {"the channel card", "!window.__q('channel-composer') && " + card + " && " + card +
                               ".textContent.includes('Garden diary') && " + card + ".textContent.includes('Weekly clips')",
       shoot("tessra_channels.png", &run)},
      {"the grid shot", "true", act(card + ".click()")},
      {"the channel view with its rights", "window.__q('channel-view') && window.__q('channel-addVideo')"
       " && window.__q('channel-edit') && window.__q('channel-subscribe').textContent === 'Subscribe'",
       act("window.__q('channel-subscribe').click()")},
      {"the subscription", "window.__q('channel-subscribe').textContent === 'Unsubscribe'",
       act("window.__q('channel-addVideo').click()")},
      {"the video form with the channel chosen",
       "window.__q('video-post-composer') && window.__q('video-channel-fixed').textContent.includes('Garden diary')",
       [&](WebKitWebView* v, auto next) {
         picker = std::make_unique<PickAnswerer>(clip.string());
         page_do(v, type_into("video-title-input", "First sprouts") + ";" + type_into("video-description-input", "Day one") +
                        "; window.__q('video-file-slot-browse').click(); 0",
                 next);
       }},
      {"the picked video in its slot", "window.__q('video-file-slot-name') && window.__q('video-file-slot-name').textContent === 'clip.webm'"
       " && !window.__q('video-submit-button').disabled",
       shoot("tessra_video_form.png", &run)},
      {"the form shot", "true", act("window.__q('video-submit-button').click()")},
      {"the post in the channel", "!window.__q('video-post-composer') && window.__q('video-post-compact')"
       " && window.__q('video-post-compact-info').textContent.includes('First sprouts')"
       // Until the tile knows the file is here, a click asks peers for it instead of playing.
       " && window.__q('video-post-compact').querySelector('.video-tile')"
       " && !window.__q('video-post-compact').querySelector('.video-tile').textContent.includes('Click to download')",
       act("window.__q('video-post-compact').querySelector('.video-tile').click()")},
      {"the player", "window.__video() && window.__video().readyState >= 1 && window.__video().duration > 5",
       act("window.__video().play()")},
      {"the video playing", "!window.__video().paused && window.__video().currentTime > 0.5",
       act("window.__video().pause(); window.__video().currentTime = 4")},
      {"the seek to four seconds", "window.__video().paused && !window.__video().seeking"
       " && Math.abs(window.__video().currentTime - 4) < 0.2 && window.__video().readyState >= 2",
       shoot("tessra_video_player.png", &run)},
      {"the player shot", "true", act("document.querySelector('.modal-close').click()")},
      {"the player closed", "!window.__video()", act("window.__q('channels-continue').click()")},
      {"the position offered to continue",
       "window.__q('continue-watching-list') && window.__q('continue-watching-list').textContent.includes('0:04 / 0:06')",
       shoot("tessra_continue_watching.png", &run)},
      {"the continue shot", "true", act("window.__q('channels-subscriptions').click()")},
      {"the subscription listed", "window.__q('subscriptions-panel') && window.__q('subscriptions-panel').textContent.includes('Garden diary')",
       nullptr},
  };
  run_steps(run, std::move(steps));

  ASSERT_EQ(run.failure, "") << err.text() << admin.output();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(admin.wait_exit(kDeadlineMs), 0) << admin.output();
  for (const char* shot : {"tessra_channels.png", "tessra_video_form.png", "tessra_video_player.png", "tessra_continue_watching.png"})
    EXPECT_GT(fs::file_size(artifact(shot)), 0u) << shot;
}

}  // namespace
