// A relay for tests of the administrator's account: it answers sign-ins
// and password changes of masters over in-memory connections, with its own
// account list ("ws://relay.test:8470" is its address). The sign-ins of one
// user can be held at the relay until the test lets them go on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "secure/msg.h"
#include "support/memory_conn.h"
#include "ws/message_conn.h"

namespace quendo::testutil {

class FakeRelay {
 public:
  explicit FakeRelay(std::map<std::string, std::string> accounts)
      : accounts_(std::move(accounts)) {}
  ~FakeRelay() {
    release();
    for (std::thread& t : threads_) t.join();
  }

  Result<std::shared_ptr<ws::MessageConn>> dial(const std::string& url) {
    EXPECT_EQ(url, "ws://relay.test:8470/ws");
    ++dials;
    if (down) return Error::New("dial tcp relay.test:8470: connection refused");
    auto [client, relay] = testutil::MemoryConn::Pair();
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, conn = std::move(relay)]() mutable { serve(*conn); });
    return std::shared_ptr<ws::MessageConn>(std::move(client));
  }

  // Sign-ins of `user` wait at the relay until release().
  void hold(const std::string& user) {
    std::lock_guard lock(mu_);
    held_ = user;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_.clear();
    changed_.notify_all();
  }
  // Waits until a sign-in is held.
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }

  std::string password(const std::string& user) {
    std::lock_guard lock(mu_);
    return accounts_[user];
  }

  std::atomic<int> dials{0};
  std::atomic<bool> down{false};

 private:
  void serve(ws::MessageConn& conn) {
    if (secure::WriteMsg(conn, {.type = "challenge", .nonce = std::string(24, 'A')})) return;
    Result<secure::Msg> auth = secure::ReadMsg(conn);
    if (!auth.ok()) return;
    EXPECT_EQ(auth->role, "master");
    EXPECT_EQ(auth->target, "");
    std::unique_lock lock(mu_);
    if (!held_.empty() && auth->name == held_) {
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return held_.empty(); });
      --waiting_;
    }
    const auto account = accounts_.find(auth->name);
    if (account == accounts_.end() || account->second != auth->password) {
      lock.unlock();
      (void)secure::WriteMsg(
          conn, {.type = "error", .error = "unauthorized: wrong user name or password"});
      return;
    }
    if (!auth->new_password.empty()) account->second = auth->new_password;
    lock.unlock();
    (void)secure::WriteMsg(conn, {.type = "ok"});
    (void)conn.ReadMessage();  // until the client closes
  }

  std::mutex mu_;  // guards accounts_, held_, waiting_, threads_
  std::condition_variable changed_;
  std::map<std::string, std::string> accounts_;
  std::string held_;
  int waiting_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace quendo::testutil
