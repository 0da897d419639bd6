/*
 * Tests how the hub brings masters and devices together, using fake peers that record what they
 * are sent. A master's hello goes to the device it names, the device's welcome pairs the two, and
 * from then on binary records pass between them. The tests follow that path and then disturb it:
 * hellos that are late, repeated or undeliverable, and either side leaving or being replaced. Time
 * is handed to the hub as an argument, so timeouts are tested without waiting.
 */
#include "relay/hub.h"

#include <gtest/gtest.h>

#include "secure/msg.h"

namespace quendo::relay {
namespace {

using namespace std::chrono_literals;

// Keeps everything the hub sends, in order and separately for texts and records. Close() only sets
// a flag; the hub still has to be told with Remove() that a connection ended.
struct FakePeer : Peer {
  std::vector<std::string> texts;
  std::vector<std::string> records;
  bool closed = false;
  bool backlogged = false;  // asks senders to pause
  void SendText(std::string t) override { texts.push_back(std::move(t)); }
  bool SendBinary(std::string r) override {
    records.push_back(std::move(r));
    return backlogged;
  }
  // Resumes at once, since a fake peer has no real backlog to drain.
  void WhenDrained(std::function<void()> resume) override { resume(); }
  void Close() override { closed = true; }

  secure::Msg LastText() const {
    // Without any text this gives a default Msg, so that a test fails in its comparison instead of
    // reading from an empty vector.
    return texts.empty() ? secure::Msg{} : *secure::DecodeMsg(texts.back());
  }
};

std::string Hello(const std::string& target, const std::string& master = "anna") {
  secure::Msg m;
  m.type = "hello";
  m.target = target;
  m.master = master;
  m.eph = "ZXBo";
  return secure::EncodeMsg(m);
}

const std::string kWelcome = R"({"type":"welcome","eph":"AAAA","sig":"BBBB"})";

class HubTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakePeer> Device(const std::string& id) {
    auto p = std::make_shared<FakePeer>();
    hub_.AddDevice(p, id);
    return p;
  }
  // `target` is the device named at sign-in. The hello names one too, and the hub compares them,
  // so a test can make the two differ.
  std::shared_ptr<FakePeer> Master(const std::string& target, const std::string& name = "anna") {
    auto p = std::make_shared<FakePeer>();
    hub_.AddMaster(p, name, target);
    return p;
  }
  // A master paired with `device` through hello and welcome.
  std::shared_ptr<FakePeer> Paired(FakePeer& device, const std::string& id) {
    auto m = Master(id);
    // The hello has to come first: a welcome is passed on only to a master that is waiting for it.
    hub_.OnText(*m, Hello(id), t0_);
    hub_.OnText(device, kWelcome, t0_);
    return m;
  }

  // Hellos expire after 60 seconds, the limit that UnansweredHelloTimesOut tests from both sides.
  Hub hub_{60s};
  Hub::Clock::time_point t0_ = Hub::Clock::now();
};

TEST_F(HubTest, HandshakeAndRecordsInOrderBothWays) {
  auto d = Device("123456789");
  auto m = Master("123456789");
  std::string hello = Hello("123456789");
  hub_.OnText(*m, hello, t0_);
  ASSERT_EQ(d->texts.size(), 1u);
  EXPECT_EQ(d->texts[0], hello);  // unchanged
  hub_.OnText(*d, kWelcome, t0_);
  ASSERT_EQ(m->texts.size(), 1u);
  EXPECT_EQ(m->texts[0], kWelcome);
  for (int i = 0; i < 3; ++i) {
    // The two directions alternate, so a record that strayed into the other one would show up in
    // the lists below.
    hub_.OnBinary(*d, "d" + std::to_string(i));
    hub_.OnBinary(*m, "m" + std::to_string(i));
  }
  EXPECT_EQ(m->records, (std::vector<std::string>{"d0", "d1", "d2"}));
  EXPECT_EQ(d->records, (std::vector<std::string>{"m0", "m1", "m2"}));
  // A backlogged receiver is handed to its sender to wait for.
  EXPECT_EQ(hub_.OnBinary(*d, "d3"), nullptr);
  m->backlogged = true;
  // The record is still delivered; the returned peer is the receiver, on which the sender should
  // wait. It is null as long as SendBinary returns false.
  EXPECT_EQ(hub_.OnBinary(*d, "d4").get(), m.get());
}

// In each case the master gets an error with a text to show. In the last two the device named in
// one of the places is online, yet it must hear nothing.
TEST_F(HubTest, HellosThatCannotBeDeliveredGetAnError) {
  auto d = Device("123456789");
  struct Case {
    const char* name;
    std::string cert_target;
    std::string hello_target;
  } cases[] = {
      {"device offline", "555555555", "555555555"},
      {"hello for another device than the sign-in named", "123456789", "555555555"},
      {"sign-in without target", "", "123456789"},
  };
  for (const auto& c : cases) {
    auto m = Master(c.cert_target);
    hub_.OnText(*m, Hello(c.hello_target), t0_);
    EXPECT_EQ(m->LastText().type, "error") << c.name;
    EXPECT_FALSE(m->LastText().error.empty()) << c.name;
  }
  EXPECT_TRUE(d->texts.empty());
}

TEST_F(HubTest, RecordsBeforePairingGoNowhere) {
  auto d = Device("123456789");
  auto m = Master("123456789");
  hub_.OnBinary(*m, "early");
  hub_.OnText(*m, Hello("123456789"), t0_);
  // A hello alone does not pair: until the welcome, records are dropped in both directions and not
  // kept for later.
  hub_.OnBinary(*m, "still early");
  hub_.OnBinary(*d, "to nobody");
  EXPECT_TRUE(d->records.empty());
  EXPECT_TRUE(m->records.empty());
}

TEST_F(HubTest, NewerHelloSupersedesTheWaitingOne) {
  auto d = Device("123456789");
  auto first = Master("123456789", "anna");
  auto second = Master("123456789", "bert");
  hub_.OnText(*first, Hello("123456789", "anna"), t0_);
  hub_.OnText(*second, Hello("123456789", "bert"), t0_);
  // A device has one waiting master at a time. The first is told when it loses its place, and the
  // welcome then belongs to the second alone.
  EXPECT_EQ(first->LastText().type, "error");
  hub_.OnText(*d, kWelcome, t0_);
  EXPECT_EQ(second->texts.back(), kWelcome);
  EXPECT_EQ(first->texts.size(), 1u);
  hub_.OnBinary(*d, "r");
  EXPECT_EQ(second->records.size(), 1u);
  EXPECT_TRUE(first->records.empty());
}

TEST_F(HubTest, OneHelloPerMasterConnection) {
  auto d = Device("123456789");
  auto m = Paired(*d, "123456789");
  // This master is already paired, so the second hello is answered with an error and does not
  // reach the device, which still has just one text.
  hub_.OnText(*m, Hello("123456789"), t0_);
  EXPECT_EQ(m->LastText().type, "error");
  EXPECT_EQ(d->texts.size(), 1u);
}

TEST_F(HubTest, UnansweredHelloTimesOut) {
  auto d = Device("123456789");
  auto m = Master("123456789");
  hub_.OnText(*m, Hello("123456789"), t0_);
  hub_.ExpireHellos(t0_ + 59s);
  EXPECT_TRUE(m->texts.empty());
  // The limit itself counts as expired: at 59 seconds the hello still waits, at 60 it is answered
  // with an error.
  hub_.ExpireHellos(t0_ + 60s);
  ASSERT_EQ(m->texts.size(), 1u);
  EXPECT_EQ(m->LastText().type, "error");
  hub_.OnText(*d, kWelcome, t0_ + 61s);  // too late: not forwarded, not paired
  EXPECT_EQ(m->texts.size(), 1u);
  hub_.OnBinary(*d, "r");
  EXPECT_TRUE(m->records.empty());
}

TEST_F(HubTest, MasterLeavingTellsTheDevice) {
  auto d = Device("123456789");
  auto m = Paired(*d, "123456789");
  hub_.Remove(*m);
  auto left = d->LastText();
  EXPECT_EQ(left.type, "peer");
  EXPECT_EQ(left.state, "left");
  // The device stays connected, ready for another master.
  EXPECT_FALSE(d->closed);
}

TEST_F(HubTest, UnpairedMasterLeavingTellsNobody) {
  auto d = Device("123456789");
  auto m = Master("123456789");
  hub_.OnText(*m, Hello("123456789"), t0_);
  hub_.Remove(*m);
  hub_.OnText(*d, kWelcome, t0_);  // answers a master that is gone
  EXPECT_EQ(d->texts.size(), 1u);  // only the hello
}

TEST_F(HubTest, DeviceLeavingClosesItsMasterAndAnswersAWaitingOne) {
  auto d = Device("123456789");
  auto paired = Paired(*d, "123456789");
  auto waiting = Master("123456789", "bert");
  // A paired and a waiting master can exist side by side; the first is replaced only when the
  // device answers the second.
  hub_.OnText(*waiting, Hello("123456789", "bert"), t0_);
  hub_.Remove(*d);
  EXPECT_TRUE(paired->closed);
  EXPECT_EQ(waiting->LastText().type, "error");
  // The waiting master gets an error but keeps its connection, while the paired one, whose session
  // is over, is closed.
  EXPECT_FALSE(waiting->closed);
  EXPECT_EQ(hub_.online_devices(), 0u);
}

TEST_F(HubTest, ReconnectedDeviceReplacesTheOldConnection) {
  auto old_conn = Device("123456789");
  auto m = Paired(*old_conn, "123456789");
  // Registering the same id again closes the old connection and the master paired with it, before
  // anyone calls Remove().
  auto fresh = Device("123456789");
  EXPECT_TRUE(old_conn->closed);
  EXPECT_TRUE(m->closed);
  hub_.Remove(*old_conn);  // the old connection's end must not unregister the new one
  EXPECT_EQ(hub_.online_devices(), 1u);
  auto m2 = Master("123456789");
  hub_.OnText(*m2, Hello("123456789"), t0_);
  // The new hello goes to the new connection, so the late Remove() above did not disturb the
  // registration.
  EXPECT_EQ(fresh->texts.size(), 1u);
}

TEST_F(HubTest, WelcomeToANewMasterClosesThePreviousOne) {
  auto d = Device("123456789");
  auto first = Paired(*d, "123456789");
  // The second welcome moves the device over to the new master and closes the first.
  auto second = Paired(*d, "123456789");
  EXPECT_TRUE(first->closed);
  EXPECT_FALSE(second->closed);
  // The end of the replaced connection must leave the current pair alone: the record below still
  // reaches the second master.
  hub_.Remove(*first);
  EXPECT_EQ(d->texts.size(), 2u);  // two hellos, no "left" for the replaced master
  hub_.OnBinary(*d, "r");
  EXPECT_EQ(second->records.size(), 1u);
}

}  // namespace
}  // namespace quendo::relay
