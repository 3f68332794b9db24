// The fetches ahead on WinHTTP (transfer/look_ahead_winhttp.h), each a chain of asynchronous
// operations driven by WinHTTP's status callback: send, headers (a redirect opens the next hop),
// reads until the body has come.

#include "transfer/look_ahead_winhttp.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "transfer/failures.h"
#include "transfer/progress.h"
#include "transfer/winhttp.h"

namespace sd {

namespace {

using Clock = std::chrono::steady_clock;

// The most downloads fetched ahead and not yet claimed, and the most bytes they may hold.
constexpr int kLookAheadWindow = 64;
constexpr std::int64_t kLookAheadBytes = std::int64_t{64} << 20;
// Over HTTP/1.1, at most this many fetches ahead of a host are on the wire at once: of the six
// connections a host is given, one is always left for the run that asks for a picture not
// fetched ahead, which so never waits behind later pictures.
constexpr int kAheadPerHost = 5;
constexpr DWORD kReadSize = 64 * 1024;

// One planned download, and once started its fetch: the hop on the wire, and what came.
struct Ahead {
  PreparedRequest planned;
  std::string host;  // of its first hop
  bool started = false;
  bool done = false;
  bool claimed = false;        // its run waits for it
  bool holds_nothing = false;  // given up, or over the window's bytes: its run fetches itself
  Clock::time_point began, deadline;
  WebAddress current;  // the hop's address
  int hops = 0;
  Hop hop;
  DWORD announced = 0;
  std::int64_t received = 0;
  std::int64_t counted = 0;  // of the window's bytes: the announced length, or what came
  std::string body;          // come, and not yet stored by its run
  Outcome outcome;
  Reply reply;
  char buffer[kReadSize];  // the pending read's, until the hop's handle has closed
};

// Everything below is shared with WinHTTP's threads, under the one lock; a thread that holds it
// may take it again (WinHTTP may call back before the call that started an operation returns).
struct LookAhead {
  CRITICAL_SECTION lock;
  CONDITION_VARIABLE changed;  // an Ahead advanced or ended
  HINTERNET session = nullptr;
  std::deque<std::shared_ptr<Ahead>> plan;  // not yet claimed, in page order
  std::int64_t held = 0;                    // of kLookAheadBytes
  std::set<std::string> multiplexing;       // hosts that answered over HTTP/2
  LookAhead() {
    InitializeCriticalSection(&lock);
    InitializeConditionVariable(&changed);
  }
};
LookAhead& state() {
  static LookAhead* shared = new LookAhead;  // outlives every callback
  return *shared;
}

class Locked {
 public:
  Locked() { EnterCriticalSection(&state().lock); }
  ~Locked() { LeaveCriticalSection(&state().lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

void fill_window();

void count(Ahead& ahead, std::int64_t bytes) {
  if (ahead.claimed) return;
  state().held += bytes - ahead.counted;
  ahead.counted = bytes;
}

// Ends the fetch: its hop is closed (what is on the wire given up), its run woken. (Whoever ends
// a fetch that the pass still wants fills the window again: dropping the plan starts nothing.)
void finish(Ahead& ahead, const Outcome& outcome) {
  if (ahead.done) return;
  ahead.done = true;
  ahead.outcome = outcome;
  // A failed fetch keeps its outcome for its run, not its bytes.
  if (!outcome.ok()) {
    ahead.body.clear();
    ahead.body.shrink_to_fit();
    count(ahead, 0);
  }
  close_hop(&ahead.hop);
  WakeAllConditionVariable(&state().changed);
}

void give_up(Ahead& ahead) {
  if (ahead.done) return;
  ahead.holds_nothing = true;
  finish(ahead, given_up());
}

void fail(Ahead& ahead, DWORD error) {
  finish(ahead, from_error(error, *ahead.planned.settings, ahead.current));
}

void read_more(Ahead& ahead) {
  if (!winhttp().WinHttpReadData(ahead.hop.request, ahead.buffer, kReadSize, nullptr)) {
    fail(ahead, GetLastError());
  }
}

// Puts the fetch's current hop on the wire. Its request's callbacks get a reference of the
// fetch's own, let go when the request's handle closes.
void send_hop(const std::shared_ptr<Ahead>& ahead) {
  auto* reference = new std::shared_ptr<Ahead>(ahead);
  const DWORD error = open_hop(state().session, ahead->current, ahead->hops, ahead->planned,
                               reinterpret_cast<DWORD_PTR>(reference), &ahead->hop);
  if (ahead->hop.request == nullptr) delete reference;  // never the request's
  if (error != 0) {
    fail(*ahead, error);
  } else if (!winhttp().WinHttpSendRequest(ahead->hop.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                           WINHTTP_NO_REQUEST_DATA, 0, 0,
                                           reinterpret_cast<DWORD_PTR>(reference))) {
    fail(*ahead, GetLastError());
  }
}

void on_headers(const std::shared_ptr<Ahead>& ahead) {
  Ahead& a = *ahead;
  if (over_http2(a.hop.request)) state().multiplexing.insert(a.host);
  const Answer answer = judge_answer(a.hop.request, a.hops, a.current, a.planned, &a.reply);
  switch (answer.kind) {
    case Answer::kRedirect:
      close_hop(&a.hop);
      a.current = answer.next;
      ++a.hops;
      send_hop(ahead);
      return;
    case Answer::kUnchanged:
      finish(a, {});
      return;
    case Answer::kFailed:
      finish(a, answer.outcome);
      return;
    case Answer::kBody:
      a.announced = answer.announced;
      count(a, a.announced);
      if (!a.claimed && state().held > kLookAheadBytes) {
        give_up(a);  // its run fetches it, as one at a time would
        return;
      }
      read_more(a);
      return;
  }
}

void on_read(Ahead& a, DWORD got) {
  if (got == 0) {
    finish(a, a.announced > 0 && a.received < a.announced ? closed_early() : Outcome{});
    return;
  }
  a.received += got;
  const std::int64_t max_bytes = a.planned.settings->max_bytes;
  if (a.received > max_bytes) return finish(a, too_large(max_bytes));
  a.body.append(a.buffer, got);
  count(a, std::max<std::int64_t>(a.announced, a.received));
  if (!a.claimed && state().held > kLookAheadBytes) return give_up(a);
  if (Clock::now() > a.deadline) return finish(a, timed_out());
  WakeAllConditionVariable(&state().changed);
  read_more(a);
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* information,
                        DWORD length) {
  if (context == 0) return;  // a connection's
  Locked locked;
  auto* reference = reinterpret_cast<std::shared_ptr<Ahead>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete reference;
    return;
  }
  const std::shared_ptr<Ahead> ahead = *reference;
  // A fetch given up, or a hop before the current one, hears no more.
  if (ahead->done || ahead->hop.request != handle) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      if (!winhttp().WinHttpReceiveResponse(handle, nullptr)) fail(*ahead, GetLastError());
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      on_headers(ahead);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      on_read(*ahead, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      fail(*ahead, static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError);
      break;
  }
  if (ahead->done) fill_window();
}

bool multiplexes(const std::string& host) {
  return state().multiplexing.count(host) > 0;
}

void start(const std::shared_ptr<Ahead>& ahead) {
  ahead->started = true;
  ahead->began = Clock::now();
  ahead->deadline = ahead->began + std::chrono::milliseconds(static_cast<std::int64_t>(
                                       ahead->planned.settings->max_time * 1000));
  ahead->current = ahead->planned.url;
  send_hop(ahead);
}

// Starts planned fetches in order while the window has room, no host taking more than its share
// of connections.
void fill_window() {
  LookAhead& s = state();
  if (s.session == nullptr) return;
  int held = 0;
  std::map<std::string, int> on_the_wire;  // by host
  for (const auto& ahead : s.plan) {
    if (!ahead->started) continue;
    ++held;
    if (!ahead->done) ++on_the_wire[ahead->host];
  }
  for (const auto& ahead : s.plan) {
    if (held >= kLookAheadWindow || s.held >= kLookAheadBytes) break;
    if (ahead->started) continue;
    if (!multiplexes(ahead->host) && on_the_wire[ahead->host] >= kAheadPerHost) continue;
    ++held;
    ++on_the_wire[ahead->host];
    start(ahead);
  }
}

// The session of the fetches ahead, its callback set: null when WinHTTP cannot be had.
HINTERNET open_asynchronous_session() {
  HINTERNET session = open_session(true);
  if (session == nullptr) return nullptr;
  const auto set = winhttp().WinHttpSetStatusCallback(
      session, on_status, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
  if (set == WINHTTP_INVALID_STATUS_CALLBACK) {
    winhttp().WinHttpCloseHandle(session);
    return nullptr;
  }
  return session;
}

void drop_locked() {
  for (const auto& ahead : state().plan) {
    give_up(*ahead);
    count(*ahead, 0);
  }
  state().plan.clear();
}

}  // namespace

void fetch_ahead(std::vector<PreparedRequest> plan, const std::string&) {
  Locked locked;
  LookAhead& s = state();
  drop_locked();
  if (s.session == nullptr && !plan.empty()) s.session = open_asynchronous_session();
  for (PreparedRequest& p : plan) {
    auto ahead = std::make_shared<Ahead>();
    ahead->host = host_key(p.url);
    ahead->planned = std::move(p);
    s.plan.push_back(std::move(ahead));
  }
  fill_window();
}

void drop_fetches_ahead() {
  Locked locked;
  drop_locked();
}

bool serve_from_look_ahead(const PreparedRequest& request, const Watch& watch, OutputFile& output,
                           Reply* reply, Outcome* outcome) {
  LookAhead& s = state();
  std::shared_ptr<Ahead> ahead;
  {
    Locked locked;
    const auto found = std::find_if(s.plan.begin(), s.plan.end(),
                                    [&](const auto& a) { return a->planned == request; });
    if (found == s.plan.end()) return false;
    // The planned downloads before it will not be asked for: the pass has gone past them.
    for (auto it = s.plan.begin(); it != found; ++it) {
      give_up(**it);
      count(**it, 0);
    }
    ahead = *found;
    s.plan.erase(s.plan.begin(), found + 1);
    count(*ahead, 0);  // the run's now
    ahead->claimed = true;
    fill_window();
    if (!ahead->started || (ahead->done && ahead->holds_nothing)) return false;
  }
  Progress progress(output.file_name(), ahead->began);
  std::string arrived;
  for (;;) {
    bool done;
    std::int64_t announced, received;
    {
      Locked locked;
      if (!ahead->done && ahead->body.empty()) {
        SleepConditionVariableCS(&s.changed, &s.lock, 100);
      }
      arrived.swap(ahead->body);
      ahead->body.clear();
      done = ahead->done;
      announced = ahead->announced;
      received = ahead->received;
    }
    if (!arrived.empty() && !output.write(arrived.data(), arrived.size())) {
      Locked locked;
      give_up(*ahead);
      *outcome = output.write_failure();
      return true;
    }
    arrived.clear();
    if (done) break;
    progress.update(announced, received);
    if (watch.abandoned() || Clock::now() > ahead->deadline) {
      const bool abandoned = watch.abandoned();
      if (abandoned) drop_fetches_ahead();
      Locked locked;
      give_up(*ahead);
      *outcome = abandoned ? given_up() : timed_out();
      return true;
    }
  }
  Locked locked;
  *outcome = ahead->outcome;
  *reply = ahead->reply;
  return true;
}

}  // namespace sd
