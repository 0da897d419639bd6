// The relay's idle rule with short times: whatever arrives from a peer, a
// pong included, keeps its connection; only a peer from which nothing at all
// arrives is closed. The peers are raw WebSocket clients that count the
// relay's pings, so "several idle periods" is measured in pings received
// rather than slept.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "crypto/crypto.h"
#include "raw_peer.h"
#include "relay/enrollment.h"
#include "relay/password.h"
#include "relay/server.h"
#include "relay_client.h"
#include "secure/msg.h"
#include "support/temp_folder.h"

namespace quendo::relay {
namespace {

using namespace std::chrono_literals;
using testing::Identity;
using testing::RawPeer;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr auto kPing = 200ms;
constexpr auto kIdle = 1000ms;
// Pings a kept peer must see: a little over three idle periods.
constexpr int kPingsToSee = 16;

// A signed-in agent and its device ID.
std::pair<std::unique_ptr<RawPeer>, std::string> SignedInAgent(int port, const Identity& id) {
  auto peer = RawPeer::Connect(port);
  if (!peer) return {};
  auto nonce = testing::ReadChallenge(*peer, 10s);
  if (!nonce) return {};
  peer->WriteText(secure::EncodeMsg(testing::AgentAuth(id, kToken, *nonce, /*host=*/"")));
  auto ok = peer->ReadText(10s);
  if (!ok) return {};
  auto reply = secure::DecodeMsg(*ok);
  if (!reply.ok() || reply->type != "ok") return {};
  return {std::move(peer), reply->name};
}

std::unique_ptr<RawPeer> SignedInMaster(int port, const std::string& target) {
  Identity session;
  auto peer = RawPeer::Connect(port);
  if (!peer) return nullptr;
  auto nonce = testing::ReadChallenge(*peer, 10s);
  if (!nonce) return nullptr;
  peer->WriteText(
      secure::EncodeMsg(testing::MasterAuth(session, "anna", "richtig", *nonce, target)));
  auto ok = peer->ReadText(10s);
  if (!ok) return nullptr;
  auto reply = secure::DecodeMsg(*ok);
  if (!reply.ok() || reply->type != "ok") return nullptr;
  return peer;
}

// How a peer behaves once signed in.
struct Behaviour {
  const char* name;
  bool answers_pings;  // pong for every ping
  bool own_pings;      // a ping of its own for every ping received
  bool receives;       // a master to whom its device streams records
  bool stays;          // expected outcome
};

struct Outcome {
  int pings = 0;
  bool ended = false;
};

// Reads until the peer has seen kPingsToSee pings or the relay ended the
// connection, behaving as told; `on_ping` runs for every ping.
template <typename OnPing>
Outcome Live(RawPeer& peer, const Behaviour& b, OnPing on_ping) {
  Outcome out;
  while (out.pings < kPingsToSee) {
    auto frame = peer.ReadFrame(10s);
    if (!frame || frame->opcode == RawPeer::kClose) {
      out.ended = !peer.timed_out() || frame;
      break;
    }
    if (frame->opcode != RawPeer::kPing) continue;
    ++out.pings;
    if (b.answers_pings) peer.WriteFrame(RawPeer::kPong, frame->payload);
    if (b.own_pings) peer.WriteFrame(RawPeer::kPing, "mine");
    on_ping();
  }
  return out;
}

TEST(ServerIdleTest, AnyArrivingFrameKeepsAConnectionAndSilenceEndsIt) {
  testutil::TempFolder dir;
  ServerConfig config;
  config.listen = "127.0.0.1:0";
  config.data_dir = dir.path();
  config.threads = 2;
  config.sign_in.kdf_iterations = 1000;
  config.ping_interval = kPing;
  config.idle_timeout = kIdle;
  // Many sign-ins from one address in a short time: the rates are not
  // what these tests are about.
  config.checks.address = config.checks.overall = {1e6, 1e6};
  config.sign_in.enroll_per_address = config.sign_in.enroll_per_token = {1e6, 1e6};
  auto started = Server::Start(config);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& server = *started;
  auto token = server->store().AddToken(DigestToken(kToken), "test", 1).value();
  ASSERT_FALSE(server->store().AddAccount("anna", HashPassword("richtig", 1000).value()));
  ASSERT_FALSE(server->store().GrantToken("anna", token));
  const int port = server->port();

  const Behaviour behaviours[] = {
      {"agent that only answers pings", true, false, false, true},
      {"agent that only sends pings of its own", false, true, false, true},
      {"viewer that only receives records and answers pings", true, false, true, true},
      {"agent that sends nothing at all", false, false, false, false},
      {"viewer that receives records and answers nothing", false, false, true, false},
  };

  // Every peer runs at once in its own thread, so the whole table takes
  // about kPingsToSee ping intervals.
  std::vector<std::future<Outcome>> outcomes;
  for (const Behaviour& b : behaviours) {
    outcomes.push_back(std::async(std::launch::async, [&b, port]() -> Outcome {
      Identity device;
      auto [agent_conn, id] = SignedInAgent(port, device);
      if (!agent_conn) {
        ADD_FAILURE() << b.name << ": agent sign-in failed";
        return {};
      }
      RawPeer* agent = agent_conn.get();
      if (!b.receives) return Live(*agent, b, [] {});
      // A paired master; its device answers pings and sends a record for
      // each one, so only the master is quiet.
      auto master = SignedInMaster(port, id);
      if (!master) {
        ADD_FAILURE() << b.name << ": master sign-in failed";
        return {};
      }
      secure::Msg hello;
      hello.type = "hello";
      hello.target = id;
      master->WriteText(secure::EncodeMsg(hello));
      EXPECT_TRUE(agent->ReadText(10s).has_value()) << b.name << ": no hello";
      secure::Msg welcome;
      welcome.type = "welcome";
      agent->WriteText(secure::EncodeMsg(welcome));
      EXPECT_TRUE(master->ReadText(10s).has_value()) << b.name << ": no welcome";
      std::jthread device_side([agent](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto frame = agent->ReadFrame(100ms);
          if (!frame && !agent->timed_out()) return;
          if (frame && frame->opcode == RawPeer::kPing) {
            agent->WriteFrame(RawPeer::kPong, frame->payload);
            agent->WriteBinary(std::string(1, '\1') + std::string(200, 'p'));
          }
        }
      });
      return Live(*master, b, [] {});
    }));
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Behaviour& b = behaviours[i];
    Outcome got = outcomes[i].get();
    if (b.stays) {
      EXPECT_FALSE(got.ended) << b.name << ": closed after " << got.pings << " pings";
      EXPECT_EQ(got.pings, kPingsToSee) << b.name;
    } else {
      EXPECT_TRUE(got.ended) << b.name << ": still open after " << got.pings << " pings";
      // Closed within about one idle period (five pings), not at a later
      // limit of some other kind.
      EXPECT_LT(got.pings, kPingsToSee / 2) << b.name;
    }
  }
}

}  // namespace
}  // namespace quendo::relay
