// The agent core and the viewer's session through a real relay, each with
// and without tile records: every pairing shows the PC's screen, and only a
// pairing where both sides offer them agrees on tile records (and then
// shows the screen pixel for pixel).
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "agent/connection.h"
#include "agent/harness.h"
#include "agent/status.h"
#include "relay/enrollment.h"
#include "relay/password.h"
#include "relay/server.h"
#include "viewer/monitors.h"
#include "viewer/session.h"
#include "ws/conn.h"

namespace quendo::e2e {
namespace {

using namespace std::chrono_literals;

// The relay's store is given a digest of this and the agent's config the text itself; enrolling
// works only while both come from the same string.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr int kWidth = 256, kHeight = 128;

// Lets the test thread sleep until the session reports a new picture. The other window calls are
// ignored because the test judges pixels alone.
class PaintedWindow : public viewer::SessionWindow {
 public:
  void setTitle(const std::string&) override {}
  void setStatus(const std::string&) override {}
  void invalidatePicture() override {
    std::lock_guard lock(mu);
    ++paints;
    changed.notify_all();
  }
  void closeWindow() override {}
  void messageBox(const std::string&, viewer::MessageIcon) override {}
  void notice(const std::string&) override {}
  // Waits for a repaint after which `done` holds.
  bool waitFor(const std::function<bool()>& done) {
    // `done` runs with `mu` held, so it must not lead back into invalidatePicture, which takes the
    // same mutex.
    std::unique_lock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      // Read after `done` failed and before the wait releases `mu`, so a repaint in between cannot
      // be missed: it blocks on the mutex and then raises the count. `done` is tried again only
      // after a repaint, so it must depend on something a repaint announces.
      const int seen = paints;
      if (!changed.wait_until(lock, deadline, [&] { return paints != seen; })) return false;
    }
    return true;
  }
  std::mutex mu;
  std::condition_variable changed;
  int paints = 0;
};

// Dark strokes on a light page: JPEG leaves traces around every edge, so
// only a lossless encoding gives these pixels back exactly.
platform::RgbaPicture TextPage() {
  platform::RgbaPicture page{kWidth, kHeight, std::string(std::size_t{kWidth} * kHeight * 4, '\0')};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Columns 7 and 8 of every 9 and rows 12 to 15 of every 16 stay blank, like gaps between
      // letters and lines. In row 0, x = 0 gives 0 % 5 = 0, which is ink (30), while x = 1 gives 7
      // % 5 = 2, which is paper (245).
      const bool ink = x % 9 < 7 && y % 16 < 12 && (x * 7 + y * 3) % 5 < 2;
      char* p = &page.pixels[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      p[0] = p[1] = p[2] = static_cast<char>(ink ? 30 : 245);
      // Alpha counts too: the lossless case compares all four bytes of each pixel.
      p[3] = static_cast<char>(255);
    }
  }
  return page;
}

struct Pairing {
  bool agentTiles;
  bool viewerTiles;
};

// Runs a relay and an agent in this process for each pairing; the test body adds the viewer.
class Pairings : public ::testing::TestWithParam<Pairing> {
 protected:
  void SetUp() override {
    // The status is read through a free function, so a device ID left by the previous case could
    // end WaitForDeviceID too early.
    agent::resetStatusForTest();
    relay::ServerConfig config;
    // Port 0 lets the system pick a free port; relay->port() gives the real one for `server_url`.
    config.listen = "127.0.0.1:0";
    config.data_dir = h.Path("relay");
    config.threads = 1;
    config.sign_in.kdf_iterations = 1000;
    auto server = relay::Server::Start(config);
    ASSERT_TRUE(server.ok()) << server.error().message();
    relay = std::move(server).value();
    relay::Store& store = relay->store();
    auto token = store.AddToken(relay::DigestToken(kToken), "test", 1);
    ASSERT_TRUE(token.ok());
    ASSERT_FALSE(store.AddAccount("anna", relay::HashPassword("richtig", 1000).value()));
    ASSERT_FALSE(store.GrantToken("anna", *token));
    server_url = "ws://127.0.0.1:" + std::to_string(relay->port());

    h.app->cfg.Server = server_url;
    h.app->cfg.EnrollToken = kToken;
    // The system clock and the real dialler make the agent talk to the relay over an actual
    // loopback connection.
    h.env.clock = &agent::SystemClock();
    h.env.dial = ws::DialShared;
    h.env.tileRecords = GetParam().agentTiles;
    h.desktop.SetMonitors({platform::Rect{0, 0, kWidth, kHeight}});
    h.desktop.SetCanvas(platform::Rect{0, 0, kWidth, kHeight}, TextPage());
    h.dialogs.Script({platform::fake::Reply::kYes});
    // Started last, because the agent's thread uses `h.env` from here on and needs the token, the
    // address and the desktop in place.
    agent_loop = std::jthread([this](std::stop_token stop) { agent::run(h.env, stop); });
  }

  // The agent is joined before its relay stops. Both checks matter when an assertion ended SetUp
  // early and left one of them unset.
  void TearDown() override {
    if (agent_loop.joinable()) {
      agent_loop.request_stop();
      agent_loop.join();
    }
    if (relay) relay->Stop();
  }

  // Returns an empty string after 20 seconds, which the caller's length check turns into a
  // failure.
  std::string WaitForDeviceID() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string id = agent::getState().deviceID;
      if (!id.empty()) return id;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // The viewer's picture of monitor 0 in the agent's byte order, or
  // nothing before the first picture.
  std::optional<std::string> Shown() {
    std::optional<std::string> rgba;
    // View 1 is the one the test registers with addView(0, 1).
    pictures.paintWith(1, [&](const viewer::PaintScene& scene) {
      if (scene.view == nullptr || !scene.view->f) return;
      // A copy, so swapping blue and red here leaves the stored picture as it was.
      std::string px = scene.view->f->bgra;
      for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
      rgba = std::move(px);
    });
    return rgba;
  }

  agent::testing::Harness h;
  std::unique_ptr<relay::Server> relay;
  std::string server_url;
  std::jthread agent_loop;
  viewer::PictureStore pictures{viewer::bgraDecoder(std::move(codec::NewJpegCodec()).value())};
  PaintedWindow window;
};

TEST_P(Pairings, EveryPairingShowsThePCAndOnlyTwoOffersAgree) {
  const Pairing pairing = GetParam();
  const std::string id = WaitForDeviceID();
  ASSERT_EQ(id.size(), 9u);

  std::map<std::string, std::string> files;
  std::mutex files_mu;
  viewer::SessionDeps deps;
  deps.dial = ws::DialShared;
  deps.store = {[&](const std::filesystem::path& p) -> Result<std::string> {
                  std::lock_guard lock(files_mu);
                  if (!files.contains(p.string())) return Error::System("open", ENOENT);
                  return files[p.string()];
                },
                [&](const std::filesystem::path& p, std::string_view b) {
                  std::lock_guard lock(files_mu);
                  files[p.string()] = std::string(b);
                  return Error{};
                }};
  deps.tile_records = pairing.viewerTiles;
  pictures.addView(0, 1);
  viewer::Session session({server_url, "anna", "richtig", id, h.Path("known.dat"), "Paar"},
                          std::move(deps), pictures, window);
  viewer::MonitorViews monitors(pictures,
                                [&](const proto::Message& m) { return session.sendJSON(m); });
  // The views send through the session and the session reports to the views, so they are joined
  // only once both exist.
  session.attach(&monitors, nullptr);
  // Declared after the session: stopped and joined before it goes.
  std::jthread viewer_loop([&](std::stop_token stop) { session.connectLoop(stop); });

  const std::string page = TextPage().pixels;
  const bool agreed = pairing.agentTiles && pairing.viewerTiles;
  if (agreed) {
    // Retried on each repaint, since an early picture need not be the finished page yet.
    ASSERT_TRUE(window.waitFor([&] { return Shown() == page; }));
    EXPECT_TRUE(session.tilesAgreed());
  } else {
    ASSERT_TRUE(window.waitFor([&] { return Shown().has_value(); }));
    // The base protocol's JPEG: close to the page, never exactly it.
    const std::string shown = *Shown();
    ASSERT_EQ(shown.size(), page.size());
    long error = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
      // Without the unsigned casts a signed char would hold 245 as -11, and its distance to 30
      // would come out as 41 instead of 215.
      error += std::abs(static_cast<unsigned char>(shown[i]) - static_cast<unsigned char>(page[i]));
    }
    EXPECT_GT(error, 0);
    // A mean over all bytes, alpha included: the 131072 bytes of the page may differ by less than
    // 1572864 in total.
    EXPECT_LT(error / static_cast<long>(page.size()), 12);
    EXPECT_FALSE(session.tilesAgreed());
  }

  // A change at the PC reaches the viewer in every pairing.
  h.desktop.FillRect(platform::Rect{100, 40, 140, 80}, 200, 20, 20);
  ASSERT_TRUE(window.waitFor([&] {
    const auto shown = Shown();
    if (!shown) return false;
    // Pixel (120, 60), well inside the block, at byte (60 * 256 + 120) * 4 = 61920. The page's own
    // greys cannot pass the check below: 30 is too dark for red, 245 too bright for green and
    // blue.
    const auto* p = reinterpret_cast<const unsigned char*>(shown->data()) + (60 * kWidth + 120) * 4;
    return p[0] > 150 && p[1] < 80 && p[2] < 80;
  }));
  // Ends the viewer while the session, views and file map still exist; after a failed assertion
  // the jthread's destructor does the same.
  viewer_loop.request_stop();
  viewer_loop.join();
}

INSTANTIATE_TEST_SUITE_P(, Pairings,
                         ::testing::Values(Pairing{true, true}, Pairing{true, false},
                                           Pairing{false, true}, Pairing{false, false}),
                         [](const ::testing::TestParamInfo<Pairing>& info) {
                           // Names must be unique and free of punctuation: {true, false} becomes
                           // "AgentTilesViewerBase".
                           return std::string(info.param.agentTiles ? "AgentTiles" : "AgentBase") +
                                  (info.param.viewerTiles ? "ViewerTiles" : "ViewerBase");
                         });

}  // namespace
}  // namespace quendo::e2e
