// Who is connected and who is paired with whom: the forwarding logic of the
// relay, independent of the network code.
//
// Rules:
// - A device is reachable under its ID while its connection lasts; a newer
//   connection with the same ID replaces the older one, which is closed.
// - A master's "hello" goes to the device its certificate named, unchanged.
//   A device has at most one hello waiting: a newer hello replaces the older
//   one, whose master gets an error message. A master sends one hello per
//   connection. A hello that gets no "welcome" within the hello timeout is
//   answered with an error message to its master.
// - The device's "welcome" goes to the master of the waiting hello and pairs
//   the two. A device has one paired master: a welcome to a new master
//   closes the connection of the one before.
// - Binary messages go unchanged between paired master and device. When the
//   receiver's backlog is too long, the sender's connection pauses until it
//   has drained (OnBinary's result).
// - When a paired master's connection ends, the device gets "peer" "left";
//   when a device's connection ends, its paired master's connection is
//   closed (so that the viewer reconnects) and a waiting master gets an
//   error message.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace quendo::relay {

// One relay connection as the hub sees it. The calls only queue work: they
// never block and never call back into the hub.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void SendText(std::string text) = 0;
  // True when the receiver's backlog asks the sender to pause (OutQueue).
  virtual bool SendBinary(std::string record) = 0;
  // Calls `resume`, from any thread, once this peer's backlog has drained
  // or its connection has ended; at once when it has already.
  virtual void WhenDrained(std::function<void()> resume) = 0;
  // Ends the connection; the hub hears of it through Remove.
  virtual void Close() = 0;
};

class Hub {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Hub(Clock::duration hello_timeout = std::chrono::seconds(60))
      : hello_timeout_(hello_timeout) {}

  void AddDevice(const std::shared_ptr<Peer>& peer, const std::string& id);
  // `target` is the device the master's certificate names (may be empty).
  void AddMaster(const std::shared_ptr<Peer>& peer, const std::string& name,
                 const std::string& target);
  void OnText(Peer& from, std::string text, Clock::time_point now);
  // The receiver when `from` must pause reading until it has drained
  // (WhenDrained), else null.
  std::shared_ptr<Peer> OnBinary(Peer& from, std::string record);
  // The peer's connection ended; it is forgotten.
  void Remove(Peer& peer);
  // Answers the hellos whose time is up.
  void ExpireHellos(Clock::time_point now);

  std::size_t online_devices();

 private:
  enum class Kind { kDevice, kMaster };
  struct State {
    Kind kind = Kind::kDevice;
    std::shared_ptr<Peer> peer;
    std::string name;    // device: its ID; master: the account
    std::string target;  // master: the device its certificate names
    Peer* paired = nullptr;
    bool hello_sent = false;       // master
    Peer* waiting = nullptr;       // device: master of the waiting hello
    Clock::time_point deadline{};  // device: when the waiting hello expires
  };

  static std::string ErrorText(std::string_view reason);
  void OnHello(State& master, const std::string& target, std::string text, Clock::time_point now);
  void OnWelcome(State& device, std::string text);
  void DropWaiting(State& device, std::string_view reason);
  State* Find(Peer* peer);

  const Clock::duration hello_timeout_;
  std::mutex mu_;  // guards the maps below; Peer calls under it only queue
  std::map<Peer*, State> peers_;
  std::map<std::string, Peer*, std::less<>> devices_;  // online devices by ID
  std::set<Peer*> waiting_devices_;                    // devices with a waiting hello
};

}  // namespace quendo::relay
