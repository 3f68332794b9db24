#pragma once
// Look-ahead's policy, alike for both transfer libraries: which of a pass's planned downloads are
// fetched ahead, within which bounds, what a fetch may hold, and what a run's claim takes and
// drops. The fetchers (look_ahead_curl.cpp, look_ahead_winhttp.cpp) only run what it decides, as
// a build tool's runner runs what its builder decides.
//
// The policy holds the next planned downloads that its window covers and no more: it reads the
// plan from its source as claims move the window on, so that a pass costs time and memory that
// grow with the page, not with its square.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "transfer/fetch.h"

namespace sd {

/// What the look-ahead holds at the most, in either form: the planned downloads its window covers
/// (those fetched ahead and not yet claimed among them), and the bytes of their bodies.
constexpr int kLookAheadWindow = 256;
constexpr std::int64_t kLookAheadBytes = std::int64_t{64} << 20;
/// At most this many fetches ahead are on the wire at once, over all hosts: as many streams as
/// libcurl is let open on one connection. The window is twice as wide, so that bodies that wait
/// for runs slower than the link leave the wire its fetches.
constexpr int kOnTheWire = 128;
/// How often, in milliseconds, a plan that grows as its page comes is read on while the page's
/// transfer runs, so that what the crawler adds is fetched at once.
constexpr int kPlanPollMs = 2;
/// Over HTTP/1.1, at most this many fetches ahead of a host are on the wire at once: of the six
/// connections a host is given, one is always left for the run that asks for a picture not
/// fetched ahead, which so never waits behind later pictures.
constexpr int kAheadPerHost = 5;
/// Over HTTP/2, at most this many fetches ahead of a host are on the wire at once, on its one
/// connection: as many streams as libcurl is let open on a connection (kOnTheWire), less one left
/// for a run. A server that allows fewer says so as the connection fills: libcurl then
/// wants a second connection, which a fetch ahead does not make (LookAheadPolicy::no_stream).
constexpr int kAheadPerHttp2Host = kOnTheWire - 1;

/// The host a request goes to, as the connections to it are counted: its origin, and the proxy
/// it goes through.
std::string host_key(const PreparedRequest& request);
/// The same, of a hop to `url` (a redirect's target) made with `settings`.
std::string host_key(const WebAddress& url, const Settings& settings);

/// How a fetch's transfer ended, as far as the policy cares.
enum class Ending {
  kWhole,    // a whole reply: its body (counted) or its status is handed to its run
  kFailed,   // a failure, whose outcome alone is handed on: it holds no bytes
  kNothing,  // nothing to hand on (given up, or its body could not be held): its run asks itself
};

/// A failure of the connection (reset, closed before or while the reply came, a stream refused
/// or beyond a GOAWAY) is not the picture's outcome: the request is made again, once, on a fresh
/// connection. A fetch ahead always (it has handed nothing on); a run's own request only when the
/// kept connection it went out on broke before any byte of the reply.
bool asks_again(bool ahead, bool asked_again_before, bool kept_connection, bool reply_begun);

class LookAheadPolicy {
 public:
  /// A fetch's number, never 0, unique for the policy's life.
  using Id = std::uint64_t;
  /// Gives the plan's next download in page order; false at the plan's end.
  using Source = PlanSource;

  struct Start {
    Id id;
    const PreparedRequest* request;  // valid while the fetch is in the window
  };
  struct Claim {
    Id id = 0;                // the fetch that made the request; 0: its run makes it
    std::vector<Id> dropped;  // fetches of downloads the pass has gone past, to give up
  };

  /// Replaces the plan with the one `source` gives (none: the plan is dropped). Returns the
  /// fetches of the plan replaced that were started, to give up.
  std::vector<Id> replace(Source source);

  /// The planned downloads to start now, in page order (a plan that grows is read on first): while
  /// the window's bytes have room, fewer than kOnTheWire are on the wire, and no host has more than
  /// its share there (kAheadPerHost, or kAheadPerHttp2Host, or less over HTTP/2 once no_stream()
  /// said what its server allows).
  std::vector<Start> starts();

  /// A fetch's body would hold `bytes` in all (announced, or come): true when the window has room
  /// for them (they are counted), false when the fetch must wait, paused, with what it holds.
  bool may_hold(Id id, std::int64_t bytes);
  /// The fetches paused for the window's bytes that may go on, in page order, as long as the
  /// window has room: each asks may_hold again as its bytes come.
  std::vector<Id> to_go_on();

  /// The fetch's transfer ended: it holds its host's share no more, and only a whole reply's bytes
  /// still count.
  void ended(Id id, Ending how);
  /// The fetch made no request: its host's one HTTP/2 connection carried `carried` streams, all
  /// that its server allows, and it was kept from opening another. It is planned again, and its
  /// host's share becomes at most `carried` less one, left for a run. While fetches of the host
  /// are on the wire, no other starts until a stream is free: one of them ends, or a run claims
  /// its picture (the run before it, whose stream may be what filled the connection, has ended).
  void no_stream(Id id, int carried);
  /// The host speaks HTTP/2 (a connection's handshake chose it, or a reply came over it): it
  /// takes many fetches on one connection.
  void speaks_http2(const std::string& host);

  /// The fetch that made exactly `request`, taken out of the window with its bytes (the run's
  /// now), and every planned download before it dropped. A request not in the window (the plan
  /// left it out, or never had it) drops nothing.
  Claim claim(const PreparedRequest& request);

  /// Reads on in a plan that had no more so far (Planned::kNotYet): the window takes what it
  /// holds now, within its room.
  void read_on() { read_plan(); }
  /// True while the plan grows and the window has room for what it has not given yet.
  bool waiting_for_plan() const { return source_ && plan_waits_; }

  /// How many planned downloads the window holds (at most kLookAheadWindow).
  std::size_t held() const { return window_.size(); }
  /// The bytes that fetches not yet claimed hold.
  std::int64_t held_bytes() const { return bytes_; }

 private:
  enum class State { kPlanned, kFetching, kPaused, kHolding, kNothing };
  struct Entry {
    Id id;
    PreparedRequest request;
    std::string host;
    State state = State::kPlanned;
    std::int64_t counted = 0;  // of the window's bytes
  };
  Entry* find(Id id);
  void uncount(Entry& entry);
  void read_plan(const WebAddress* served = nullptr);
  int share(const std::string& host) const;

  std::deque<Entry> window_;
  Source source_;
  bool plan_waits_ = false;  // the source said Planned::kNotYet when last asked
  // The hosts that speak HTTP/2, with their share: kAheadPerHttp2Host, or lowered by no_stream().
  std::map<std::string, int> http2_shares_;
  std::set<std::string> full_;  // hosts whose connection has no stream free
  std::int64_t bytes_ = 0;
  Id last_id_ = 0;
};

}  // namespace sd
