/*
 * Keeps the table of connections and passes messages between them. Each connection's State lives
 * in peers_; the other maps and the links between States hold plain Peer pointers, which Find
 * turns back into a State, or null once the peer is gone. A master's hello puts it in the device's
 * waiting slot, the device's welcome turns that into a pair linked on both sides, and OnBinary
 * follows the link. The public methods take mu_ and the private helpers expect it held, as
 * std::mutex must not be locked twice by one thread.
 */
#include "relay/hub.h"

#include "core/format.h"
#include "core/log.h"
#include "secure/msg.h"

namespace quendo::relay {

std::string Hub::ErrorText(std::string_view reason) {
  secure::Msg m;
  m.type = "error";
  m.error = std::string(reason);
  return secure::EncodeMsg(m);
}

Hub::State* Hub::Find(Peer* peer) {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

void Hub::AddDevice(const std::shared_ptr<Peer>& peer, const std::string& id) {
  std::lock_guard lock(mu_);
  State& s = peers_[peer.get()];
  s.kind = Kind::kDevice;
  s.peer = peer;
  s.name = id;
  auto [it, fresh] = devices_.try_emplace(id, peer.get());
  if (!fresh) {
    // The device came back on a new connection; the old one is a leftover.
    Peer* old = it->second;
    it->second = peer.get();
    if (State* o = Find(old)) {
      log::Printf("device {}: replaced by a new connection", id);
      DropWaiting(*o, "the device reconnected");
      // Both links are cleared before the closes, so the later Remove calls find no partner and
      // notify nobody a second time.
      if (o->paired) {
        if (State* m = Find(o->paired)) {
          m->paired = nullptr;
          m->peer->Close();
        }
        o->paired = nullptr;
      }
      o->name.clear();  // no longer the holder of the ID
      old->Close();
    }
  }
}

void Hub::AddMaster(const std::shared_ptr<Peer>& peer, const std::string& name,
                    const std::string& target) {
  std::lock_guard lock(mu_);
  State& s = peers_[peer.get()];
  s.kind = Kind::kMaster;
  s.peer = peer;
  s.name = name;
  s.target = target;
}

void Hub::OnText(Peer& from, std::string text, Clock::time_point now) {
  auto msg = secure::DecodeMsg(text);
  if (!msg.ok()) return;  // not ours to judge; nobody else reads it
  std::lock_guard lock(mu_);
  State* s = Find(&from);
  if (!s) return;
  // The message is decoded only to choose a path; the original text is what gets forwarded. A type
  // that does not fit the sender's kind is ignored.
  if (s->kind == Kind::kMaster && msg->type == "hello") {
    OnHello(*s, msg->target, std::move(text), now);
  } else if (s->kind == Kind::kDevice && msg->type == "welcome") {
    OnWelcome(*s, std::move(text));
  }
}

void Hub::OnHello(State& master, const std::string& target, std::string text,
                  Clock::time_point now) {
  if (master.hello_sent) {
    master.peer->SendText(ErrorText("only one hello per connection"));
    return;
  }
  if (master.target.empty() || target != master.target) {
    master.peer->SendText(ErrorText("hello for a device the sign-in did not name"));
    log::Printf("master {}: hello for {} refused (sign-in named {})", Quote(master.name),
                Quote(target), Quote(master.target));
    return;
  }
  // Set after the target check, so a refused hello does not use up the connection's one try, while
  // a hello to an offline device does.
  master.hello_sent = true;
  auto it = devices_.find(master.target);
  State* device = it == devices_.end() ? nullptr : Find(it->second);
  if (!device) {
    master.peer->SendText(ErrorText("device " + master.target + " is not online"));
    log::Printf("master {}: device {} is not online", Quote(master.name), master.target);
    return;
  }
  // Must come before the slot is refilled, as it clears the slot and the waiting_devices_ entry
  // that are set next.
  DropWaiting(*device, "another master's hello replaced this one");
  device->waiting = master.peer.get();
  device->deadline = now + hello_timeout_;
  waiting_devices_.insert(it->second);
  device->peer->SendText(std::move(text));
  log::Printf("master {}: hello forwarded to device {}", Quote(master.name), device->name);
}

void Hub::OnWelcome(State& device, std::string text) {
  State* master = device.waiting ? Find(device.waiting) : nullptr;
  if (!master) {
    log::Printf("device {}: welcome without a waiting hello dropped", device.name);
    return;
  }
  device.waiting = nullptr;
  waiting_devices_.erase(device.peer.get());
  if (device.paired) {
    if (State* old = Find(device.paired)) {
      // Unlinked before the close, so the old master's Remove does not tell the device "left" when
      // it is already paired with the new one.
      old->paired = nullptr;
      old->peer->Close();
      log::Printf("device {}: session of master {} replaced", device.name, Quote(old->name));
    }
  }
  device.paired = master->peer.get();
  master->paired = device.peer.get();
  master->peer->SendText(std::move(text));
  log::Printf("device {}: paired with master {}", device.name, Quote(master->name));
}

void Hub::DropWaiting(State& device, std::string_view reason) {
  if (!device.waiting) return;
  // The master is told but stays connected; its hello is spent, so it needs a new connection to
  // try again.
  if (State* m = Find(device.waiting)) m->peer->SendText(ErrorText(reason));
  device.waiting = nullptr;
  waiting_devices_.erase(device.peer.get());
}

std::shared_ptr<Peer> Hub::OnBinary(Peer& from, std::string record) {
  std::lock_guard lock(mu_);
  State* s = Find(&from);
  if (!s || !s->paired) return nullptr;  // nobody to give it to
  State* to = Find(s->paired);
  // The shared pointer keeps the receiver alive for the caller, who uses it after the lock is
  // released.
  if (to && to->peer->SendBinary(std::move(record))) return to->peer;
  return nullptr;
}

void Hub::Remove(Peer& peer) {
  std::lock_guard lock(mu_);
  // Takes the entry out of the map first, so Find no longer sees this peer, while the node keeps
  // its State usable until the end.
  auto node = peers_.extract(&peer);
  if (node.empty()) return;
  State& s = node.mapped();
  if (s.kind == Kind::kMaster) {
    // One hello per connection means at most one device waits for this master. The break is also
    // needed because erase invalidates the loop's iterator.
    for (Peer* d : waiting_devices_) {
      State* ds = Find(d);
      if (ds && ds->waiting == &peer) {
        ds->waiting = nullptr;
        waiting_devices_.erase(d);
        break;
      }
    }
    if (State* d = s.paired ? Find(s.paired) : nullptr) {
      d->paired = nullptr;
      secure::Msg left;
      left.type = "peer";
      left.state = "left";
      d->peer->SendText(secure::EncodeMsg(left));
      log::Printf("master {}: left device {}", Quote(s.name), d->name);
    }
    return;
  }
  // A replaced device comes here with its name cleared, and the holder check protects the entry of
  // a newer connection.
  if (!s.name.empty()) {
    auto it = devices_.find(s.name);
    if (it != devices_.end() && it->second == &peer) devices_.erase(it);
  }
  if (State* m = s.waiting ? Find(s.waiting) : nullptr) {
    m->peer->SendText(ErrorText("device " + s.name + " went offline"));
  }
  waiting_devices_.erase(&peer);
  if (State* m = s.paired ? Find(s.paired) : nullptr) {
    m->paired = nullptr;
    m->peer->Close();
  }
}

void Hub::ExpireHellos(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = waiting_devices_.begin(); it != waiting_devices_.end();) {
    State* d = Find(*it);
    if (!d || !d->waiting) {
      it = waiting_devices_.erase(it);
      continue;
    }
    // With the default 60 seconds, a hello forwarded at second 100 is kept at 159 and answered
    // with an error at 160.
    if (now < d->deadline) {
      ++it;
      continue;
    }
    if (State* m = Find(d->waiting)) {
      m->peer->SendText(ErrorText("the device did not answer the hello"));
      log::Printf("device {}: no welcome for master {}", d->name, Quote(m->name));
    }
    d->waiting = nullptr;
    it = waiting_devices_.erase(it);
  }
}

std::size_t Hub::online_devices() {
  std::lock_guard lock(mu_);
  return devices_.size();
}

}  // namespace quendo::relay
