// The network side of the relay, on Boost.Beast. This is the only file that
// includes Beast (its TLS WebSocket templates are expensive to compile);
// it moves bytes and timers and asks the plain parts for every decision.
//
// Threads: one io_context per network thread; the acceptor hands each new
// connection to the next context in turn, and a connection stays on its
// context for its life. Slow work (password checks, store writes, syncing
// an uploaded build) runs on a small worker pool and posts its result back.
#include "relay/server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "crypto/crypto.h"
#include "relay/ca.h"
#include "relay/files.h"
#include "relay/hub.h"
#include "relay/options.h"
#include "relay/update_store.h"
#include "secure/msg.h"

namespace quendo::relay {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr auto kUploadPieceTimeout = std::chrono::seconds(60);
constexpr std::size_t kUploadPiece = 64 * 1024;
// What one WebSocket read takes at most before it reports arrival.
constexpr std::size_t kReadPiece = 64 * 1024;
using Clock = std::chrono::steady_clock;

// Counts the open connections of each remote address.
class AddressLimiter {
 public:
  explicit AddressLimiter(std::size_t limit) : limit_(limit) {}

  bool Acquire(const std::string& address) {
    std::lock_guard lock(mu_);
    std::size_t& n = counts_[address];
    if (n >= limit_) return false;
    ++n;
    return true;
  }
  void Release(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(address);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  const std::size_t limit_;
  std::mutex mu_;  // guards counts_ (acceptor and closing connections)
  std::map<std::string, std::size_t> counts_;
};

// Returns the slot of one address when the connection is gone.
class AddressTicket {
 public:
  AddressTicket(AddressLimiter& limiter, std::atomic<std::size_t>& open, std::string address)
      : limiter_(limiter), open_(open), address_(std::move(address)) {
    ++open_;
  }
  ~AddressTicket() {
    limiter_.Release(address_);
    --open_;
  }
  AddressTicket(const AddressTicket&) = delete;
  AddressTicket& operator=(const AddressTicket&) = delete;
  const std::string& address() const { return address_; }

 private:
  AddressLimiter& limiter_;
  std::atomic<std::size_t>& open_;
  std::string address_;
};

// A connection that can be closed from another thread to make room.
class Evictable {
 public:
  virtual ~Evictable() = default;
  virtual void Evict() = 0;
};

// The connections that have not signed in yet, oldest first, under a budget
// overall and per address. A newcomer over the budget closes the oldest
// waiting one (of its own address when that address is over its share):
// refusing the newcomer instead would let a flood that holds its slots keep
// everybody else out, while closing the oldest only hurts a client that
// takes longer than the flood's turnover to sign in.
class Waiting {
 public:
  struct Limits {
    std::size_t overall;
    std::size_t per_address;
  };
  explicit Waiting(Limits limits) : limits_(limits) {}

  std::uint64_t Add(const std::string& address, std::weak_ptr<Evictable> who) {
    std::vector<std::weak_ptr<Evictable>> evicted;
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      entries_.push_back({id, address, std::move(who)});
      index_[id] = std::prev(entries_.end());
      std::size_t& n = per_address_[address];
      ++n;
      if (n > limits_.per_address) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->address == address) {
            evicted.push_back(EraseLocked(it));
            break;
          }
        }
      }
      while (entries_.size() > limits_.overall) evicted.push_back(EraseLocked(entries_.begin()));
      evictions_ += evicted.size();
    }
    for (auto& w : evicted) {
      if (auto e = w.lock()) e->Evict();
    }
    return id;
  }

  void Retarget(std::uint64_t id, std::weak_ptr<Evictable> who) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(id); it != index_.end()) it->second->who = std::move(who);
  }

  void Remove(std::uint64_t id) {
    std::weak_ptr<Evictable> released;  // dropped outside the lock
    std::lock_guard lock(mu_);
    if (auto it = index_.find(id); it != index_.end()) released = EraseLocked(it->second);
  }

  // Closes the oldest waiting connection; false when none waits.
  bool EvictOldest() {
    std::weak_ptr<Evictable> who;
    {
      std::lock_guard lock(mu_);
      if (entries_.empty()) return false;
      who = EraseLocked(entries_.begin());
      ++evictions_;
    }
    if (auto e = who.lock()) e->Evict();
    return true;
  }

  // Evictions since the last call.
  std::uint64_t TakeEvictions() {
    std::lock_guard lock(mu_);
    return std::exchange(evictions_, 0);
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::string address;
    std::weak_ptr<Evictable> who;
  };
  std::weak_ptr<Evictable> EraseLocked(std::list<Entry>::iterator it) {
    auto who = std::move(it->who);
    if (auto n = per_address_.find(it->address); n != per_address_.end() && --n->second == 0) {
      per_address_.erase(n);
    }
    index_.erase(it->id);
    entries_.erase(it);
    return who;
  }

  const Limits limits_;
  std::mutex mu_;  // guards the entries and counts (acceptor, connections, sign-ins)
  std::list<Entry> entries_;
  std::map<std::uint64_t, std::list<Entry>::iterator> index_;
  std::map<std::string, std::size_t> per_address_;
  std::uint64_t next_id_ = 1;
  std::uint64_t evictions_ = 0;
};

// A place among the waiting connections, given up when signed in or gone.
class WaitingTicket {
 public:
  WaitingTicket(Waiting& waiting, const std::string& address, std::weak_ptr<Evictable> who)
      : waiting_(waiting), id_(waiting.Add(address, std::move(who))) {}
  ~WaitingTicket() { waiting_.Remove(id_); }
  WaitingTicket(const WaitingTicket&) = delete;
  WaitingTicket& operator=(const WaitingTicket&) = delete;
  void Retarget(std::weak_ptr<Evictable> who) { waiting_.Retarget(id_, std::move(who)); }

 private:
  Waiting& waiting_;
  const std::uint64_t id_;
};

// Writes a line for a repeated event at most once per interval, with the
// number of times it happened since the last line.
class ThrottledLog {
 public:
  explicit ThrottledLog(std::chrono::milliseconds interval) : interval_(interval) {}
  template <typename Text>
  void Note(Text&& text) {
    std::string line;
    {
      std::lock_guard lock(mu_);
      ++count_;
      auto now = std::chrono::steady_clock::now();
      if (now < next_) return;
      next_ = now + interval_;
      line =
          count_ == 1 ? text() : fmt::format("{} ({} times since the last report)", text(), count_);
      count_ = 0;
    }
    log::Line(line);
  }

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mu_;  // guards the count and the time of the next line
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point next_{};
};

// What every connection shares; lives as long as the server.
struct Shared {
  ServerConfig config;
  std::unique_ptr<Store> store;
  std::optional<CertificateAuthority> ca;
  std::unique_ptr<UpdateStore> updates;
  SignInLimiter limiter;
  std::unique_ptr<Authenticator> auth;
  AddressLimiter addresses;
  // Every connection is a descriptor. All of them together stay below the
  // descriptor limit by a reserve (the store, the log, builds being sent);
  // signed-in ones leave room for some more, so that strangers, sign-ins
  // and the health check still get in when the relay is full.
  std::size_t max_open = SIZE_MAX;
  std::size_t max_signed_in = SIZE_MAX;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> signed_in{0};
  std::optional<Waiting> waiting;
  std::unique_ptr<CheckQueue> checks;
  ThrottledLog refusals{std::chrono::seconds(10)};
  ThrottledLog evictions{std::chrono::seconds(10)};
  ThrottledLog busy{std::chrono::seconds(10)};
  std::optional<ssl::context> tls;
  std::atomic<std::uint64_t> next_id{1};
  net::thread_pool* work = nullptr;
  Hub* hub = nullptr;

  explicit Shared(const ServerConfig& c)
      : config(c), limiter(c.lock), addresses(c.max_connections_per_address) {}
};

std::string ErrorJSON(std::string_view reason) {
  secure::Msg m;
  m.type = "error";
  m.error = std::string(reason);
  return secure::EncodeMsg(m);
}

// --- WebSocket connections ---------------------------------------------------------

template <typename Stream>
class WsSession : public Peer,
                  public Evictable,
                  public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Shared& shared, Stream&& stream, std::unique_ptr<AddressTicket> ticket,
            std::unique_ptr<WaitingTicket> waiting, std::uint64_t id)
      : shared_(shared),
        ws_(std::move(stream)),
        ticket_(std::move(ticket)),
        waiting_(std::move(waiting)),
        id_(id),
        queue_(shared.config.queue),
        auth_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        idle_timer_(ws_.get_executor()) {}

  template <typename Body, typename Allocator>
  void Run(http::request<Body, http::basic_fields<Allocator>> req) {
    if (waiting_) waiting_->Retarget(this->weak_from_this());
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = shared_.config.auth_timeout;
    // Beast re-arms its idle timer only when a read starts, so a peer that
    // only answers pings (an idle agent) or only receives (a watching
    // viewer) would be cut off: the idle rule is ours (OnIdleTimer).
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;  // our own pings, independent of traffic
    ws_.set_option(timeouts);
    // Control frames are handled inside Beast's reads; they count as
    // arrival like data. The stream, and so the callback, lives in this
    // session, so the raw pointer cannot outlive it.
    ws_.control_callback(
        [this](websocket::frame_type, beast::string_view) { last_arrival_ = Clock::now(); });
    // Raised to the full size once signed in: a stranger's messages are
    // bounded by what a sign-in needs.
    ws_.read_message_max(shared_.config.max_auth_message);
    // One frame per message: the records are forwarded whole anyway, and
    // the default 4 KiB fragments cost a frame header and a write each.
    ws_.auto_fragment(false);
    ws_.async_accept(
        req, [self = this->shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void SendText(std::string text) override { Enqueue({false, std::move(text)}); }
  bool SendBinary(std::string record) override { return Enqueue({true, std::move(record)}); }
  void WhenDrained(std::function<void()> resume) override { queue_.WhenDrained(std::move(resume)); }
  void Close() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }
  void Evict() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->phase_ == Phase::kReady) return;
      self->shared_.evictions.Note([] {
        return std::string("closed a connection waiting for sign-in to make room for a newer one");
      });
      self->End("closed to make room: too many connections waiting for sign-in");
    });
  }

 private:
  enum class Phase { kAccepting, kAwaitAuth, kChecking, kReady, kEnded };

  void OnAccept(beast::error_code ec) {
    if (ec) return End(fmt::format("handshake failed: {}", ec.message()));
    phase_ = Phase::kAwaitAuth;
    auto nonce = crypto::RandomBytes(32);
    if (!nonce.ok()) return End(fmt::format("no random bytes: {}", nonce.error()));
    challenge_ = std::move(*nonce);
    secure::Msg challenge;
    challenge.type = "challenge";
    challenge.nonce = crypto::Base64Encode(challenge_);
    SendText(secure::EncodeMsg(challenge));

    auth_timer_.expires_after(shared_.config.auth_timeout);
    auth_timer_.async_wait([self = this->shared_from_this()](beast::error_code e) {
      if (e || self->phase_ == Phase::kReady || self->phase_ == Phase::kEnded) return;
      self->Log("no sign-in in time");
      self->Abort();
    });
    SchedulePing();
    Read();
  }

  // Reads in pieces rather than whole messages so that every piece counts
  // as arrival: a large message on a slow line is not silence.
  void Read() {
    reading_ = true;
    ws_.async_read_some(
        buffer_, kReadPiece,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      bool normal = ec == websocket::error::closed;
      return End(normal ? std::string("closed by peer") : ec.message());
    }
    last_arrival_ = Clock::now();
    if (!ws_.is_message_done()) return Read();
    bool text = ws_.got_text();
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (phase_ == Phase::kAwaitAuth) return OnAuth(text, std::move(data));
    if (phase_ == Phase::kChecking) {
      // A message sent before the answer: kept for after the sign-in, and
      // nothing more is read until then.
      early_.emplace(text, std::move(data));
      return;
    }
    if (phase_ != Phase::kReady) return;
    Deliver(text, std::move(data));
  }

  void Deliver(bool text, std::string data) {
    if (text) {
      shared_.hub->OnText(*this, std::move(data), Hub::Clock::now());
    } else if (auto receiver = shared_.hub->OnBinary(*this, std::move(data))) {
      return Pause(*receiver);
    }
    Read();
  }

  void OnAuth(bool text, std::string data) {
    auto msg = text ? secure::DecodeMsg(data) : Result<secure::Msg>(Errorf("binary message"));
    if (!msg.ok()) {
      Log("refused: not an auth message");
      SendText(ErrorJSON("expected auth"));
      return CloseNow();
    }
    phase_ = Phase::kChecking;
    bool password = msg->role == "master";
    auto check = [self = this->shared_from_this(), auth = std::move(*msg)] {
      SignInResult result = self->shared_.auth->Check(self->challenge_, auth, self->address());
      net::post(self->ws_.get_executor(), [self, result = std::move(result)]() mutable {
        self->OnChecked(std::move(result));
      });
    };
    if (!password) {
      // An agent's check (a signature, a store look-up) is quick and never
      // waits behind password checks.
      net::post(*shared_.work, std::move(check));
    } else if (shared_.checks->Submit(address(), ended_, std::move(check)) ==
               CheckQueue::Verdict::kBusy) {
      shared_.busy.Note([&] {
        return fmt::format("conn {} {}: sign-in refused: too many password checks waiting", id_,
                           address());
      });
      if (shared_.config.busy_delay.count() == 0) return RefuseBusy();
      // Answered after a while: a flood that reconnects at once after each
      // refusal would otherwise cost the relay a handshake every moment.
      auth_timer_.expires_after(shared_.config.busy_delay);
      auth_timer_.async_wait([self = this->shared_from_this()](beast::error_code e) {
        if (!e && self->phase_ == Phase::kChecking) self->RefuseBusy();
      });
    }
    // Reading on notices a client that leaves while its check waits (the
    // check is then dropped).
    Read();
  }

  void RefuseBusy() {
    SendText(ErrorJSON("busy: too many sign-ins, try again later"));
    CloseNow();
  }

  const std::string& address() const { return ticket_->address(); }

  void OnChecked(SignInResult result) {
    if (phase_ == Phase::kEnded) return;  // the connection ended meanwhile
    if (result.role != Role::kNone && ++shared_.signed_in > shared_.max_signed_in) {
      --shared_.signed_in;
      shared_.busy.Note([&] {
        return fmt::format("conn {} {}: sign-in refused: the relay is full", id_, address());
      });
      SendText(ErrorJSON("busy: the relay is full, try again later"));
      return CloseNow();
    }
    Log(result.summary);
    SendText(secure::EncodeMsg(result.reply));
    if (result.role == Role::kNone) return CloseNow();
    counted_ = true;
    phase_ = Phase::kReady;
    waiting_.reset();
    ws_.read_message_max(shared_.config.max_message);
    auth_timer_.cancel();
    // Until now the sign-in time applied; from here on the idle rule.
    last_arrival_ = Clock::now();
    ArmIdleTimer(last_arrival_ + shared_.config.idle_timeout);
    auto self = this->shared_from_this();
    if (result.role == Role::kAgent) {
      shared_.hub->AddDevice(self, result.device_id);
    } else {
      shared_.hub->AddMaster(self, result.master, result.target);
    }
    registered_ = true;
    if (early_) {
      auto [text, data] = std::move(*early_);
      early_.reset();
      return Deliver(text, std::move(data));
    }
    if (!reading_) Read();
  }

  // Stops reading from this connection until `receiver` has drained its
  // backlog: the peer's further records wait in the socket buffers and then
  // in its own send calls, so a bulk sender runs at the receiver's pace
  // instead of filling the relay's memory.
  void Pause(Peer& receiver) {
    paused_ = true;
    ++pauses_;
    receiver.WhenDrained([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) net::post(self->ws_.get_executor(), [self] { self->Resume(); });
    });
  }

  void Resume() {
    if (!paused_ || phase_ == Phase::kEnded) return;
    paused_ = false;
    // The pause was the relay's doing, not the peer's silence.
    last_arrival_ = Clock::now();
    Read();
  }

  // True when the producer should pause (the backlog is long).
  bool Enqueue(Outgoing message) {
    auto pushed = queue_.Push(std::move(message));
    if (pushed.verdict == OutQueue::Verdict::kOverflow) {
      Log("closed: outgoing backlog over the limit");
      net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->Abort(); });
      return false;
    }
    if (pushed.start_writer) {
      net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->Write(); });
    }
    return pushed.pause;
  }

  void Write() {
    if (phase_ == Phase::kEnded) return;
    const Outgoing& m = queue_.Front();
    ws_.binary(m.binary);
    ws_.async_write(net::buffer(m.data),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->End(fmt::format("write failed: {}", ec.message()));
                      if (self->queue_.WriteDone()) return self->Write();
                      if (self->closing_) self->StartClose();
                    });
  }

  // Ends the connection after what is queued now has been written.
  void CloseNow() {
    if (closing_ || phase_ == Phase::kEnded) return;
    closing_ = true;
    queue_.Close();
    if (queue_.queued_bytes() == 0) StartClose();
  }

  void StartClose() {
    if (close_started_) return;
    close_started_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [self = this->shared_from_this()](beast::error_code) { self->End("closed"); });
  }

  // Ends the connection without a closing handshake.
  void Abort() {
    queue_.Close();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void SchedulePing() {
    ping_timer_.expires_after(shared_.config.ping_interval);
    ping_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->phase_ == Phase::kEnded) return;
      if (!self->ping_in_flight_ && !self->closing_) {
        self->ping_in_flight_ = true;
        self->ws_.async_ping({}, [self](beast::error_code) { self->ping_in_flight_ = false; });
      }
      self->SchedulePing();
    });
  }

  void ArmIdleTimer(Clock::time_point at) {
    idle_timer_.expires_at(at);
    idle_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->OnIdleTimer();
    });
  }

  // The timer runs once per idle period, not once per frame: arrivals only
  // move last_arrival_, and the timer, when it fires early, sleeps again
  // until the period after the last arrival is over.
  void OnIdleTimer() {
    if (phase_ == Phase::kEnded) return;
    // Nothing is read while paused, pongs included: no verdict then.
    if (paused_) return ArmIdleTimer(Clock::now() + shared_.config.idle_timeout);
    Clock::time_point due = last_arrival_ + shared_.config.idle_timeout;
    if (Clock::now() < due) return ArmIdleTimer(due);
    Log(fmt::format("closed: nothing received for {:g} s",
                    static_cast<double>(shared_.config.idle_timeout.count()) / 1000));
    Abort();
  }

  void End(const std::string& reason) {
    if (phase_ == Phase::kEnded) return;
    phase_ = Phase::kEnded;
    ended_->store(true);
    waiting_.reset();
    auth_timer_.cancel();
    ping_timer_.cancel();
    idle_timer_.cancel();
    queue_.Close();
    if (registered_) shared_.hub->Remove(*this);
    if (counted_) --shared_.signed_in;
    std::string extra;
    if (std::uint64_t dropped = queue_.dropped(); dropped > 0) {
      extra += fmt::format("; {} class-1 records dropped", dropped);
    }
    if (pauses_ > 0) extra += fmt::format("; reading paused {} times for a slow receiver", pauses_);
    Log(fmt::format("connection ended ({}){}", reason, extra));
    Abort();
  }

  void Log(std::string_view text) { log::Printf("conn {} {}: {}", id_, ticket_->address(), text); }

  Shared& shared_;
  websocket::stream<Stream> ws_;
  std::unique_ptr<AddressTicket> ticket_;
  std::unique_ptr<WaitingTicket> waiting_;  // until signed in
  const std::uint64_t id_;
  OutQueue queue_;
  net::steady_timer auth_timer_;
  net::steady_timer ping_timer_;
  net::steady_timer idle_timer_;
  // Set when the connection ends: a password check still waiting is dropped.
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::pair<bool, std::string>> early_;  // (text?, data) read while checking
  bool reading_ = false;                               // a read is outstanding
  bool counted_ = false;                               // in shared_.signed_in
  Clock::time_point last_arrival_{};                   // any frame, or any piece of one
  beast::flat_buffer buffer_;
  std::string challenge_;
  Phase phase_ = Phase::kAccepting;
  bool registered_ = false;
  bool closing_ = false;
  bool close_started_ = false;
  bool ping_in_flight_ = false;
  bool paused_ = false;  // not reading until a receiver drains (Pause)
  std::uint64_t pauses_ = 0;
};

// --- HTTP requests (and the upgrade to a WebSocket) ---------------------------------

template <typename Stream>
class HttpSession : public Evictable, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Shared& shared, Stream&& stream, std::unique_ptr<AddressTicket> ticket,
              std::uint64_t id)
      : shared_(shared), stream_(std::move(stream)), ticket_(std::move(ticket)), id_(id) {}

  void Run() {
    // From the first byte (a TLS handshake included) until a request is
    // read whole (and, for an upload, authenticated) the connection counts
    // as a stranger's.
    waiting_ = std::make_unique<WaitingTicket>(*shared_.waiting, ticket_->address(),
                                               this->weak_from_this());
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Log("TLS handshake failed: " + ec.message());
                                self->ReadHeader();
                              });
    } else {
      ReadHeader();
    }
  }

  void Evict() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->shared_.evictions.Note([] {
        return std::string("closed a connection waiting for sign-in to make room for a newer one");
      });
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

 private:
  using Parser = http::request_parser<http::buffer_body>;

  void ReadHeader() {
    if (!waiting_ && ticket_) {
      waiting_ = std::make_unique<WaitingTicket>(*shared_.waiting, ticket_->address(),
                                                 this->weak_from_this());
    }
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Sizes are judged by the update store (413 for too large); a GET
    // with a body is refused, and a body never goes past Content-Length.
    parser_->body_limit(boost::none);
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec != http::error::end_of_stream) Log("request failed: " + ec.message());
      return Shutdown();
    }
    auto& req = parser_->get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/ws" && websocket::is_upgrade(req)) return Upgrade();
    if (path == "/update" && req.method() == http::verb::put) return BeginUpload();
    waiting_.reset();
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return Reply(http::status::method_not_allowed, "method not allowed\n", false);
    }
    // GET requests carry no body we would read.
    if (req.has_content_length() || req.chunked()) {
      return Reply(http::status::bad_request, "unexpected body\n", false);
    }
    if (path == "/healthz") return Reply(http::status::ok, "ok\n", true);
    if (path == "/update/info") return Info();
    if (path == "/update/file") return File();
    Reply(http::status::not_found, "not found\n", true);
  }

  void Upgrade() {
    Log("websocket opened");
    // The stream moves on: nothing may evict through this session any more.
    if (waiting_) waiting_->Retarget({});
    auto ws = std::make_shared<WsSession<Stream>>(shared_, std::move(stream_), std::move(ticket_),
                                                  std::move(waiting_), id_);
    ws->Run(parser_->release());
  }

  // --- GET ------------------------------------------------------------------------

  void Info() {
    auto current = shared_.updates->Current();
    if (!current.ok()) {
      if (!Is(current.error(), kErrNoSuchRecord))
        Log(fmt::format("update info: {}", current.error()));
      return Reply(http::status::not_found, "no build\n", true);
    }
    std::string body = fmt::format(R"({{"build":"{}","sha256":"{}","size":{}}})", current->build,
                                   current->sha256, current->size);
    Reply(http::status::ok, std::move(body), true, "application/json");
  }

  void File() {
    auto current = shared_.updates->Current();
    if (!current.ok()) return Reply(http::status::not_found, "no build\n", true);
    http::file_body::value_type file;
    beast::error_code ec;
    file.open(shared_.updates->FileOf(*current).c_str(), beast::file_mode::scan, ec);
    if (ec) {
      Log("update file: " + ec.message());
      return Reply(http::status::not_found, "no build\n", true);
    }
    auto res = std::make_shared<http::response<http::file_body>>(
        std::piecewise_construct, std::make_tuple(std::move(file)),
        std::make_tuple(http::status::ok, parser_->get().version()));
    res->set(http::field::content_type, "application/octet-stream");
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(parser_->get().keep_alive());
    res->prepare_payload();
    Log(fmt::format("update file {} sent", current->build));
    Send(res, res->keep_alive(), std::chrono::seconds(600));
  }

  // --- PUT /update ----------------------------------------------------------------------

  void BeginUpload() {
    auto& req = parser_->get();
    UploadHeaders headers;
    if (auto length = parser_->content_length()) headers.content_length = *length;
    headers.build = std::string(req["X-Build"]);
    headers.sha256 = std::string(req["X-Sha256"]);
    std::string user, password;
    bool has_credentials =
        BasicCredentials(std::string(req[http::field::authorization]), user, password);
    if (req.chunked()) headers.content_length.reset();
    // The same queue, rate and failure limits as a master sign-in: the
    // upload must not be the faster way to guess a password.
    auto check = [self = this->shared_from_this(), headers, user, password,
                  has_credentials]() mutable {
      bool allowed = has_credentials && self->shared_.auth->CheckAdministrator(
                                            user, password, self->ticket_->address());
      Result<std::unique_ptr<Upload>> upload = Errorf("unauthorized");
      if (allowed) upload = self->shared_.updates->Begin(headers);
      net::post(self->stream_.get_executor(),
                [self, allowed, user, upload = std::move(upload)]() mutable {
                  self->OnUploadChecked(allowed, user, std::move(upload));
                });
    };
    if (shared_.checks->Submit(ticket_->address(), nullptr, std::move(check)) ==
        CheckQueue::Verdict::kBusy) {
      shared_.busy.Note([&] {
        return fmt::format("conn {} {}: upload refused: too many password checks waiting", id_,
                           ticket_->address());
      });
      return Reply(http::status::too_many_requests, "busy, try again later\n", false);
    }
  }

  static bool BasicCredentials(const std::string& header, std::string& user,
                               std::string& password) {
    constexpr std::string_view kBasic = "Basic ";
    if (header.size() <= kBasic.size() || header.compare(0, kBasic.size(), kBasic) != 0) {
      return false;
    }
    auto decoded = crypto::Base64Decode(std::string_view(header).substr(kBasic.size()));
    if (!decoded.ok()) return false;
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    user = decoded->substr(0, colon);
    password = decoded->substr(colon + 1);
    return true;
  }

  void OnUploadChecked(bool allowed, const std::string& user,
                       Result<std::unique_ptr<Upload>> upload) {
    if (allowed) waiting_.reset();
    if (!allowed) {
      Log(fmt::format("upload refused: user {} not authorized", Quote(user)));
      return Reply(http::status::unauthorized, "unauthorized\n", false);
    }
    if (!upload.ok()) {
      Log(fmt::format("upload by {} refused: {}", Quote(user), upload.error()));
      return Reply(UploadStatus(upload.error()), upload.error().message() + "\n", false);
    }
    upload_ = std::move(*upload);
    uploader_ = user;
    ReadPiece();
  }

  static http::status UploadStatus(const Error& err) {
    if (Is(err, kErrLengthRequired)) return http::status::length_required;
    if (Is(err, kErrUploadTooLarge)) return http::status::payload_too_large;
    if (Is(err, kErrBadUpload)) return http::status::bad_request;
    if (Is(err, kErrNotNewer)) return http::status::conflict;
    return http::status::internal_server_error;
  }

  void ReadPiece() {
    piece_.resize(kUploadPiece);
    parser_->get().body().data = piece_.data();
    parser_->get().body().size = piece_.size();
    beast::get_lowest_layer(stream_).expires_after(kUploadPieceTimeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->OnPiece(ec);
                          });
  }

  void OnPiece(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      Log(fmt::format("upload by {} broken off: {}", Quote(uploader_), ec.message()));
      upload_.reset();
      return Shutdown();
    }
    std::size_t got = piece_.size() - parser_->get().body().size;
    if (Error err = upload_->Write(std::string_view(piece_.data(), got))) {
      Log(fmt::format("upload by {} refused: {}", Quote(uploader_), err));
      upload_.reset();
      return Reply(UploadStatus(err), err.message() + "\n", false);
    }
    if (!parser_->is_done()) return ReadPiece();
    // Digest check, fsync and rename: off the network thread.
    net::post(*shared_.work, [self = this->shared_from_this()] {
      Error err = self->upload_->Finish();
      net::post(self->stream_.get_executor(), [self, err] {
        self->upload_.reset();
        if (err) {
          self->Log(fmt::format("upload by {} refused: {}", Quote(self->uploader_), err));
          return self->Reply(UploadStatus(err), err.message() + "\n", false);
        }
        self->Log(fmt::format("upload by {} accepted", Quote(self->uploader_)));
        self->Reply(http::status::no_content, "", true);
      });
    });
  }

  // --- Responses ------------------------------------------------------------------------

  void Reply(http::status status, std::string body, bool keep_alive,
             std::string_view type = "text/plain; charset=utf-8") {
    auto res =
        std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    keep_alive = keep_alive && parser_->get().keep_alive();
    res->keep_alive(keep_alive);
    if (status == http::status::unauthorized) {
      res->set(http::field::www_authenticate, "Basic realm=\"quendo-relay\"");
    }
    if (status != http::status::no_content) {
      res->set(http::field::content_type, type);
      if (parser_->get().method() != http::verb::head) res->body() = std::move(body);
    }
    res->prepare_payload();
    Send(res, keep_alive, kHttpTimeout);
  }

  template <typename Response>
  void Send(const std::shared_ptr<Response>& res, bool keep_alive, std::chrono::seconds timeout) {
    beast::get_lowest_layer(stream_).expires_after(timeout);
    http::async_write(
        stream_, *res,
        [self = this->shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
          if (ec || !keep_alive) return self->Shutdown();
          self->ReadHeader();
        });
  }

  void Shutdown() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.socket().close(ignored);
    }
  }

  void Log(std::string_view text) {
    log::Printf("conn {} {}: {}", id_, ticket_ ? ticket_->address() : std::string("-"), text);
  }

  Shared& shared_;
  Stream stream_;
  std::unique_ptr<AddressTicket> ticket_;
  const std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::unique_ptr<WaitingTicket> waiting_;  // while a request is read or its sender checked
  std::unique_ptr<Upload> upload_;
  std::string uploader_;
  std::vector<char> piece_;
};

}  // namespace

// --- The server -------------------------------------------------------------------------

struct Server::Impl {
  explicit Impl(const ServerConfig& config) : shared(config), hub(config.hello_timeout) {}

  Shared shared;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Declared after the contexts so that it is destroyed first: it holds the
  // last references to connections, whose sockets need their context.
  Hub hub;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> expiry_timer;
  std::optional<net::steady_timer> accept_timer;
  std::chrono::milliseconds accept_delay{0};  // 0: accept at once
  ThrottledLog accept_failures{shared.config.accept_report_interval};
  std::unique_ptr<net::thread_pool> work;
  std::vector<std::thread> threads;
  std::size_t next_context = 0;
  std::uint16_t port = 0;
  bool stopped = false;

  Error Open();
  void Accept();
  void AcceptLater(const beast::error_code& ec);
  void OnAccept(tcp::socket socket);
  void ExpireHellos();
};

Error Server::Impl::Open() {
  const ServerConfig& c = shared.config;
  if (Error err = EnsurePrivateDir(c.data_dir)) return err;
  auto store = OpenSqliteStore(c.data_dir);
  if (!store.ok()) return store.error();
  shared.store = std::move(*store);
  auto ca = CertificateAuthority::LoadOrCreate(c.data_dir);
  if (!ca.ok()) return ca.error();
  shared.ca.emplace(std::move(*ca));
  auto updates = UpdateStore::Open(*shared.store, c.data_dir);
  if (!updates.ok()) return updates.error();
  shared.updates = std::move(*updates);
  shared.auth =
      std::make_unique<Authenticator>(*shared.store, *shared.ca, shared.limiter, c.sign_in);

  // Strangers may hold at most half of the descriptors that connections
  // may use.
  std::size_t waiting_budget = c.max_unauthenticated;
  if (rlimit nofile{};
      ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    constexpr std::size_t kReserve = 32;        // store, log, builds being sent, listener
    constexpr std::size_t kRoomForOthers = 16;  // kept free of signed-in connections
    std::size_t n = nofile.rlim_cur;
    shared.max_open = n > kReserve + 2 * kRoomForOthers ? n - kReserve : 2 * kRoomForOthers;
    shared.max_signed_in = shared.max_open - kRoomForOthers;
    waiting_budget = std::min(waiting_budget, shared.max_open / 2);
  }
  shared.waiting.emplace(Waiting::Limits{waiting_budget, c.max_unauthenticated_per_address});
  shared.checks = std::make_unique<CheckQueue>(c.checks);

  auto listen = ParseListen(c.listen);
  if (!listen.ok()) return listen.error();
  boost::system::error_code ec;
  std::string host = listen->host == "localhost" ? "127.0.0.1" : listen->host;
  auto address = net::ip::make_address(host, ec);
  if (ec) return Errorf("invalid listen address {}: {}", c.listen, ec.message());

  if (c.tls_cert.empty() != c.tls_key.empty()) {
    return Errorf("--tls-cert and --tls-key go together");
  }
  if (c.tls_cert.empty()) {
    // Plain WebSocket carries passwords in clear: only on this machine.
    if (!address.is_loopback()) {
      return Errorf(
          "plain ws is only allowed on a loopback address; give --tls-cert and --tls-key");
    }
  } else {
    shared.tls.emplace(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(shared.tls->native_handle(), TLS1_2_VERSION);
    shared.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                ssl::context::no_sslv3 | ssl::context::single_dh_use,
                            ec);
    shared.tls->use_certificate_chain_file(c.tls_cert.string(), ec);
    if (ec) return Errorf("TLS certificate {}: {}", c.tls_cert.string(), ec.message());
    shared.tls->use_private_key_file(c.tls_key.string(), ssl::context::pem, ec);
    if (ec) return Errorf("TLS key {}: {}", c.tls_key.string(), ec.message());
  }

  unsigned n = c.threads ? c.threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    // A context sets up its reactor (and its descriptors) on first use; a
    // first use while descriptors are short would throw. Done now.
    net::steady_timer(*contexts.back()).cancel();
  }
  work = std::make_unique<net::thread_pool>(2);
  shared.work = work.get();
  shared.hub = &hub;

  tcp::endpoint endpoint(address, listen->port);
  acceptor.emplace(*contexts[0]);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen on {}: {}", c.listen, ec.message());
  port = acceptor->local_endpoint().port();

  accept_timer.emplace(*contexts[0]);
  Accept();
  expiry_timer.emplace(*contexts[0]);
  ExpireHellos();
  for (auto& ctx : contexts) {
    threads.emplace_back([&ctx] {
      auto guard = net::make_work_guard(*ctx);
      ctx->run();
    });
  }
  log::Printf(
      "relay listening on {} port {} ({}, {} threads; connections: {} at most, {} signed in, {} "
      "waiting for sign-in)",
      host, port, shared.tls ? "TLS" : "plain ws, loopback only", n, shared.max_open,
      shared.max_signed_in, waiting_budget);
  return {};
}

void Server::Impl::Accept() {
  auto& ctx = *contexts[next_context];
  next_context = (next_context + 1) % contexts.size();
  acceptor->async_accept(ctx, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // Out of descriptors or memory: trying again at once would spin and
      // log without end until something closes.
      if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open ||
          ec == boost::system::errc::too_many_files_open_in_system ||
          ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        return AcceptLater(ec);
      }
      log::Printf("accept: {}", ec.message());
    } else {
      accept_delay = std::chrono::milliseconds(0);
      OnAccept(std::move(socket));
    }
    Accept();
  });
}

void Server::Impl::AcceptLater(const beast::error_code& ec) {
  const ServerConfig& c = shared.config;
  accept_delay = accept_delay.count() == 0 ? c.accept_backoff
                                           : std::min(accept_delay * 2, c.accept_backoff_max);
  accept_failures.Note([&] {
    return fmt::format("accept: {}; waiting up to {} ms before each retry", ec.message(),
                       c.accept_backoff_max.count());
  });
  accept_timer->expires_after(accept_delay);
  accept_timer->async_wait([this](beast::error_code e) {
    if (!e) Accept();
  });
}

void Server::Impl::OnAccept(tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = remote.address().to_string();
  if (!shared.addresses.Acquire(address)) {
    shared.refusals.Note([&] {
      return fmt::format("conn from {} refused: too many connections from this address", address);
    });
    socket.close(ec);
    return;
  }
  if (shared.open >= shared.max_open && !shared.waiting->EvictOldest()) {
    shared.refusals.Note(
        [&] { return fmt::format("conn from {} refused: connection limit reached", address); });
    shared.addresses.Release(address);
    socket.close(ec);
    return;
  }
  auto ticket = std::make_unique<AddressTicket>(shared.addresses, shared.open, address);
  std::uint64_t id = shared.next_id++;
  socket.set_option(tcp::no_delay(true), ec);
  // The socket was accepted onto its own context; its handlers run there.
  auto executor = socket.get_executor();
  net::dispatch(
      executor, [this, socket = std::move(socket), ticket = std::move(ticket), id]() mutable {
        if (shared.tls) {
          TlsStream stream(beast::tcp_stream(std::move(socket)), *shared.tls);
          std::make_shared<HttpSession<TlsStream>>(shared, std::move(stream), std::move(ticket), id)
              ->Run();
        } else {
          std::make_shared<HttpSession<PlainStream>>(shared, PlainStream(std::move(socket)),
                                                     std::move(ticket), id)
              ->Run();
        }
      });
}

void Server::Impl::ExpireHellos() {
  hub.ExpireHellos(Hub::Clock::now());
  expiry_timer->expires_after(std::chrono::seconds(1));
  expiry_timer->async_wait([this](beast::error_code ec) {
    if (!ec) ExpireHellos();
  });
}

Result<std::unique_ptr<Server>> Server::Start(const ServerConfig& config) {
  auto impl = std::make_unique<Impl>(config);
  if (Error err = impl->Open()) {
    impl->stopped = true;
    for (auto& ctx : impl->contexts) ctx->stop();
    return err;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

std::uint16_t Server::port() const { return impl_->port; }
bool Server::tls() const { return impl_->shared.tls.has_value(); }
Store& Server::store() { return *impl_->shared.store; }
const std::string& Server::ca_public_key() const { return impl_->shared.ca->public_key(); }

void Server::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  net::post(*impl_->contexts[0], [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
    impl->expiry_timer->cancel();
    impl->accept_timer->cancel();
  });
  impl_->shared.checks->Stop();
  impl_->work->join();
  for (auto& ctx : impl_->contexts) ctx->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  log::Printf("relay stopped");
}

}  // namespace quendo::relay
