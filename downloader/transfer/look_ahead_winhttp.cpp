// The fetches ahead on WinHTTP (transfer/look_ahead_winhttp.h), each a chain of asynchronous
// operations driven by WinHTTP's status callback: send, headers (a redirect opens the next hop),
// reads until the body has come.

#include "transfer/look_ahead_winhttp.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transfer/failures.h"
#include "transfer/look_ahead.h"
#include "transfer/progress.h"
#include "transfer/winhttp.h"

namespace sd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadSize = 64 * 1024;

// A fetch ahead that the policy started: the hop on the wire, and what came.
struct Ahead {
  LookAheadPolicy::Id id = 0;
  PreparedRequest planned;
  std::string host;  // of its first hop
  bool done = false;
  bool claimed = false;        // its run waits for it
  bool holds_nothing = false;  // given up, or its connection failed: its run fetches itself
  bool paused = false;         // the window had no room for more of its body: nothing is read
  Clock::time_point began, deadline;
  WebAddress current;  // the hop's address
  int hops = 0;
  Hop hop;
  // WinHTTP calls on its handles under way outside the lock, and the handles of hops given up,
  // closed once none is (a handle is never used after it was closed).
  int calling = 0;
  std::vector<HINTERNET> retired;
  DWORD announced = 0;
  std::int64_t received = 0;
  std::string body;  // come, and not yet stored by its run
  Outcome outcome;
  Reply reply;
  // The pending read's, from its start until the fetch's last handle has closed (a plan's
  // downloads not yet started hold none).
  std::unique_ptr<char[]> buffer;
};

// Everything below is shared with WinHTTP's threads, under the one lock. WinHTTP is asked to do
// nothing with the lock held (a call may wait on the network, or call back at once; only a
// reply's headers are read under it): what is decided under it is done once it is let go
// (Locked).
struct LookAhead {
  CRITICAL_SECTION lock;
  CONDITION_VARIABLE changed;  // an Ahead advanced or ended
  int depth = 0;               // of the lock's holder
  HINTERNET session = nullptr;
  LookAheadPolicy policy;
  std::map<LookAheadPolicy::Id, std::shared_ptr<Ahead>> fetches;  // started, not yet claimed
  std::vector<HINTERNET> closing;                                 // to close
  std::vector<std::shared_ptr<Ahead>> sending;                    // whose next hop is to be sent
  std::vector<std::shared_ptr<Ahead>> querying;  // paused ones that go on: what has come is asked
  LookAhead() {
    InitializeCriticalSection(&lock);
    InitializeConditionVariable(&changed);
  }
};
LookAhead& state() {
  static LookAhead* shared = new LookAhead;  // outlives every callback
  return *shared;
}

void send_hop(const std::shared_ptr<Ahead>& ahead);
void query(const std::shared_ptr<Ahead>& ahead);
void fill_window();

// Holds the lock; as it is let go, fills the window (fetches may have ended or been claimed),
// then closes the handles and sends the hops decided meanwhile.
class Locked {
 public:
  Locked() {
    EnterCriticalSection(&state().lock);
    ++state().depth;
  }
  ~Locked() {
    LookAhead& s = state();
    std::vector<HINTERNET> closing;
    std::vector<std::shared_ptr<Ahead>> sending, querying;
    if (--s.depth == 0) {
      fill_window();
      closing.swap(s.closing);
      sending.swap(s.sending);
      querying.swap(s.querying);
    }
    LeaveCriticalSection(&s.lock);
    for (HINTERNET handle : closing) winhttp().WinHttpCloseHandle(handle);
    for (const auto& ahead : sending) send_hop(ahead);
    for (const auto& ahead : querying) query(ahead);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Closes the retired handles of a fetch with no call under way.
void close_retired(Ahead& ahead) {
  if (ahead.calling > 0) return;
  auto& closing = state().closing;
  closing.insert(closing.end(), ahead.retired.begin(), ahead.retired.end());
  ahead.retired.clear();
}

// Gives the current hop up: its handles are closed (a request first) once no call uses them.
void retire_hop(Ahead& ahead) {
  for (HINTERNET handle : {ahead.hop.request, ahead.hop.connection}) {
    if (handle != nullptr) ahead.retired.push_back(handle);
  }
  ahead.hop.request = ahead.hop.connection = nullptr;
  close_retired(ahead);
}

// True when the fetch may hold `bytes` of its body in all: a claimed one is its run's.
bool may_hold(Ahead& ahead, std::int64_t bytes) {
  if (ahead.claimed || state().policy.may_hold(ahead.id, bytes)) return true;
  ahead.paused = true;
  return false;
}

// Ends the fetch: its hop is closed (what is on the wire given up), its run woken. (The window is
// filled again as the lock is let go: a plan dropped is gone by then, and starts nothing.)
void finish(Ahead& ahead, const Outcome& outcome) {
  if (ahead.done) return;
  ahead.done = true;
  ahead.outcome = outcome;
  // A failed fetch keeps its outcome for its run, not its bytes.
  if (!outcome.ok()) {
    ahead.body.clear();
    ahead.body.shrink_to_fit();
  }
  state().policy.ended(ahead.id, ahead.holds_nothing ? Ending::kNothing
                                 : outcome.ok()      ? Ending::kWhole
                                                     : Ending::kFailed);
  retire_hop(ahead);
  WakeAllConditionVariable(&state().changed);
}

void give_up(Ahead& ahead) {
  if (ahead.done) return;
  ahead.holds_nothing = true;
  finish(ahead, given_up());
}

// A failure of the connection is not the picture's: a fetch ahead holds nothing then, and its
// run makes the request on a connection of its own session.
void fail(Ahead& ahead, DWORD error) {
  if (error == ERROR_WINHTTP_CONNECTION_ERROR) return give_up(ahead);
  finish(ahead, from_error(error, *ahead.planned.settings, ahead.current));
}

// The call that a fetch's next step makes, outside the lock.
enum class Call { kNone, kReceive, kQuery, kRead };

// After a call outside the lock: its failure ends the fetch.
void called(const std::shared_ptr<Ahead>& ahead, DWORD error) {
  Locked locked;
  --ahead->calling;
  if (error != 0 && !ahead->done) fail(*ahead, error);
  close_retired(*ahead);
}

// Puts the fetch's current hop on the wire. Its request's callbacks get a reference of the
// fetch's own, let go when the request's handle closes.
void send_hop(const std::shared_ptr<Ahead>& ahead) {
  WebAddress url;
  int number;
  {
    Locked locked;
    if (ahead->done) return;
    url = ahead->current;
    number = ahead->hops;
    ++ahead->calling;
  }
  auto* reference = new std::shared_ptr<Ahead>(ahead);
  Hop opened;  // closed here unless the fetch takes it
  const DWORD error = open_hop(state().session, url, number, ahead->planned,
                               reinterpret_cast<DWORD_PTR>(reference), &opened);
  if (opened.request == nullptr) delete reference;  // never the request's
  HINTERNET request = nullptr;
  {
    Locked locked;
    if (error != 0) {
      fail(*ahead, error);
    } else if (!ahead->done) {
      std::swap(ahead->hop.request, opened.request);
      std::swap(ahead->hop.connection, opened.connection);
      request = ahead->hop.request;
    }
    if (request == nullptr) --ahead->calling;
  }
  if (request == nullptr) return;
  const BOOL sent = winhttp().WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                 WINHTTP_NO_REQUEST_DATA, 0, 0,
                                                 reinterpret_cast<DWORD_PTR>(reference));
  called(ahead, sent ? 0 : GetLastError());
}

// The end of the body.
void body_ended(Ahead& a) {
  finish(a, a.announced > 0 && a.received < a.announced ? closed_early() : Outcome{});
}

Call on_headers(const std::shared_ptr<Ahead>& ahead) {
  Ahead& a = *ahead;
  const Answer answer = judge_answer(a.hop.request, a.hops, a.current, a.planned, &a.reply);
  switch (answer.kind) {
    case Answer::kRedirect:
      retire_hop(a);
      a.current = answer.next;
      ++a.hops;
      state().sending.push_back(ahead);
      return Call::kNone;
    case Answer::kUnchanged:
      finish(a, {});
      return Call::kNone;
    case Answer::kFailed:
      finish(a, answer.outcome);
      return Call::kNone;
    case Answer::kBody:
      break;
  }
  a.announced = answer.announced;
  // A body the window has no room for waits for it, or for its run, before anything is read.
  return may_hold(a, a.announced) ? Call::kQuery : Call::kNone;
}

Call on_read(Ahead& a, DWORD got) {
  if (got == 0) {
    body_ended(a);
    return Call::kNone;
  }
  a.received += got;
  const std::int64_t max_bytes = a.planned.settings->max_bytes;
  if (a.received > max_bytes) {
    finish(a, too_large(max_bytes));
    return Call::kNone;
  }
  a.body.append(a.buffer.get(), got);
  if (Clock::now() > a.deadline) {
    finish(a, timed_out());
    return Call::kNone;
  }
  WakeAllConditionVariable(&state().changed);
  return Call::kQuery;
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* information,
                        DWORD length) {
  if (context == 0) return;  // a connection's
  auto* reference = reinterpret_cast<std::shared_ptr<Ahead>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete reference;
    return;
  }
  const std::shared_ptr<Ahead> ahead = *reference;
  Call call = Call::kNone;
  DWORD size = 0;
  {
    Locked locked;
    // A fetch given up, or a hop before the current one, hears no more.
    if (ahead->done || ahead->hop.request != handle) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        call = Call::kReceive;
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        if (over_http2(handle)) state().policy.speaks_http2(ahead->host);
        call = on_headers(ahead);
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        size = std::min(*static_cast<DWORD*>(information), kReadSize);
        if (size == 0) {
          body_ended(*ahead);
        } else if (may_hold(*ahead,
                            std::max<std::int64_t>(ahead->announced, ahead->received + size))) {
          call = Call::kRead;
        }
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        call = on_read(*ahead, length);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        fail(*ahead, static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError);
        break;
    }
    if (call != Call::kNone) ++ahead->calling;
  }
  BOOL ok = TRUE;
  switch (call) {
    case Call::kNone:
      return;
    case Call::kReceive:
      ok = winhttp().WinHttpReceiveResponse(handle, nullptr);
      break;
    case Call::kQuery:
      // Only what has come is read: a read never waits for more.
      ok = winhttp().WinHttpQueryDataAvailable(handle, nullptr);
      break;
    case Call::kRead:
      ok = winhttp().WinHttpReadData(handle, ahead->buffer.get(), size, nullptr);
      break;
  }
  called(ahead, ok ? 0 : GetLastError());
}

// Asks what has come of a paused fetch's body, now that it goes on.
void query(const std::shared_ptr<Ahead>& ahead) {
  HINTERNET request;
  {
    Locked locked;
    if (ahead->done || ahead->paused || ahead->hop.request == nullptr) return;
    request = ahead->hop.request;
    ++ahead->calling;
  }
  const BOOL ok = winhttp().WinHttpQueryDataAvailable(request, nullptr);
  called(ahead, ok ? 0 : GetLastError());
}

void go_on(const std::shared_ptr<Ahead>& ahead) {
  if (!ahead->paused) return;
  ahead->paused = false;
  state().querying.push_back(ahead);
}

// Paused fetches go on first, in the page's order, as the window has room; then the policy's
// starts: each one's first hop is sent once the lock is let go.
void fill_window() {
  LookAhead& s = state();
  if (s.session == nullptr) return;
  for (LookAheadPolicy::Id id : s.policy.to_go_on()) {
    const auto found = s.fetches.find(id);
    if (found != s.fetches.end()) go_on(found->second);
  }
  for (const LookAheadPolicy::Start& start : s.policy.starts()) {
    auto ahead = std::make_shared<Ahead>();
    ahead->id = start.id;
    ahead->planned = *start.request;
    ahead->host = host_key(ahead->planned);
    ahead->buffer = std::make_unique<char[]>(kReadSize);
    ahead->began = Clock::now();
    ahead->deadline = ahead->began + std::chrono::milliseconds(static_cast<std::int64_t>(
                                         ahead->planned.settings->max_time * 1000));
    ahead->current = ahead->planned.url;
    s.fetches[start.id] = ahead;
    s.sending.push_back(ahead);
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

// Gives up the fetches of downloads that the pass will not ask for.
void drop(const std::vector<LookAheadPolicy::Id>& ids) {
  LookAhead& s = state();
  for (LookAheadPolicy::Id id : ids) {
    const auto found = s.fetches.find(id);
    if (found == s.fetches.end()) continue;
    give_up(*found->second);
    s.fetches.erase(found);
  }
}

// Every fetch started is in the policy's window until it is claimed or dropped.
void drop_locked() {
  drop(state().policy.replace(nullptr));
}

}  // namespace

namespace {

// While a plan grows as its page comes, it is read on every few milliseconds by a timer of the
// thread pool: the page's own transfer reads its body with no pause for it.
HANDLE g_plan_timer = nullptr;

void CALLBACK read_on_growing_plan(PVOID, BOOLEAN) {
  Locked locked;  // the window reads on and is filled as the lock is let go
}

// Stops the timer, once its last call has returned (never under the lock, which it takes).
void stop_reading_on() {
  if (g_plan_timer == nullptr) return;
  DeleteTimerQueueTimer(nullptr, g_plan_timer, INVALID_HANDLE_VALUE);
  g_plan_timer = nullptr;
}

}  // namespace

// WinHTTP makes no connection ahead: a plan that grows keeps nothing of the page's.
void begin_look_ahead(PlanSource plan, const std::string&, bool grows) {
  static HINTERNET session = nullptr;
  if (session == nullptr) session = open_asynchronous_session();
  stop_reading_on();
  {
    Locked locked;
    LookAhead& s = state();
    drop_locked();
    s.session = session;
    s.policy.replace(std::move(plan));
  }
  if (grows && !CreateTimerQueueTimer(&g_plan_timer, nullptr, read_on_growing_plan, nullptr,
                                      kPlanPollMs, kPlanPollMs, WT_EXECUTEDEFAULT)) {
    g_plan_timer = nullptr;
  }
}

// The plan is whole: read on once more, and no longer every few milliseconds.
void read_on_look_ahead() {
  stop_reading_on();
  Locked locked;
}

// WinHTTP makes a connection only for a request.
void connect_ahead(const PreparedRequest&) {}

void end_look_ahead() {
  stop_reading_on();
  Locked locked;
  drop_locked();
}

bool serve_from_look_ahead(const PreparedRequest& request, const Watch& watch, OutputFile& output,
                           Reply* reply, Outcome* outcome) {
  LookAhead& s = state();
  std::shared_ptr<Ahead> ahead;
  {
    Locked locked;
    const LookAheadPolicy::Claim claim = s.policy.claim(request);
    drop(claim.dropped);
    const auto found = s.fetches.find(claim.id);
    if (found == s.fetches.end()) return false;
    ahead = found->second;
    s.fetches.erase(found);
    ahead->claimed = true;  // the run's now: a paused one goes on
    go_on(ahead);
    if (ahead->done && ahead->holds_nothing) return false;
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
      if (abandoned) end_look_ahead();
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
