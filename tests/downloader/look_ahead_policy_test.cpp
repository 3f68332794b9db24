// The look-ahead's policy (downloader/transfer/look_ahead.h), on rows of plans and events, the
// same rows natively and under Wine. A row is a plan and a script of steps, each a verb, its
// arguments and after "->" what must come of it. A download is named by its host's letter and
// its number ("a3": http://a.test/3.jpg); "a1-5" names five of them.
//
//   plan a1 b1-3 -> a2        replaces the plan; the old fetches to give up
//   starts -> a1 a2           the downloads started now, in order
//   hold a1 40 -> yes|no      may the fetch hold 40 MiB of its body
//   go_on -> a2               the paused fetches that go on
//   end a1 whole|failed|nothing   (a1-3: each in turn)
//   nostream a1 10            a1 made no request: its host's connection carried 10 streams
//   http2 a                   host a speaks HTTP/2
//   claim a3 -> a3 a1 a2      the fetch handed to a3's run ("-": none), then those dropped
//   held -> 256               the downloads the window holds
//   bytes -> 40               the MiB fetches not yet claimed hold
//   grow a1-3                 replaces the plan with one that grows: after a3, none yet
//   more a4-5                 the growing plan holds these too; the policy reads on
//   whole                     the growing plan holds no more; the policy reads on
//   waiting -> yes|no         does the policy wait for more of the plan
//
// Prints "N passed, N failed".
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "transfer/look_ahead.h"

namespace {

using sd::LookAheadPolicy;

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// "a1-3" is "a1 a2 a3".
std::vector<std::string> expand(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const std::size_t dash = name.find('-');
    if (dash == std::string::npos || dash < 2) {  // "-" is no range
      out.push_back(name);
      continue;
    }
    const int from = std::stoi(name.substr(1, dash - 1)), to = std::stoi(name.substr(dash + 1));
    for (int n = from; n <= to; ++n) out.push_back(name.substr(0, 1) + std::to_string(n));
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

class Script {
 public:
  Script() : settings_(std::make_shared<sd::Settings>()) {}

  // Runs one step; the empty string when it came out as expected, else what came.
  std::string step(const std::string& text) {
    const std::size_t arrow = text.find("->");
    const std::vector<std::string> args = words(text.substr(0, arrow));
    const std::string expected =
        arrow == std::string::npos ? "" : joined(expand(words(text.substr(arrow + 2))));
    const std::string& verb = args.at(0);
    std::string got;
    if (verb == "plan") {
      auto names =
          std::make_shared<std::vector<std::string>>(expand({args.begin() + 1, args.end()}));
      auto next = std::make_shared<std::size_t>(0);
      got = names_of(policy_.replace([this, names, next](sd::PreparedRequest* request) {
        if (*next == names->size()) return sd::Planned::kEnd;
        *request = request_for((*names)[(*next)++]);
        return sd::Planned::kOne;
      }));
    } else if (verb == "grow") {
      growing_ = std::make_shared<std::vector<std::string>>(expand({args.begin() + 1, args.end()}));
      grown_whole_ = std::make_shared<bool>(false);
      auto next = std::make_shared<std::size_t>(0);
      got = names_of(policy_.replace(
          [this, names = growing_, whole = grown_whole_, next](sd::PreparedRequest* request) {
            if (*next == names->size()) return *whole ? sd::Planned::kEnd : sd::Planned::kNotYet;
            *request = request_for((*names)[(*next)++]);
            return sd::Planned::kOne;
          }));
    } else if (verb == "more") {
      for (const std::string& name : expand({args.begin() + 1, args.end()})) {
        growing_->push_back(name);
      }
      policy_.read_on();
    } else if (verb == "whole") {
      *grown_whole_ = true;
      policy_.read_on();
    } else if (verb == "waiting") {
      got = policy_.waiting_for_plan() ? "yes" : "no";
    } else if (verb == "starts") {
      std::vector<std::string> started;
      for (const auto& start : policy_.starts()) {
        ids_[name_of(*start.request)] = start.id;
        started.push_back(name_of(*start.request));
      }
      got = joined(started);
    } else if (verb == "hold") {
      got = policy_.may_hold(ids_.at(args.at(1)), std::stoll(args.at(2)) << 20) ? "yes" : "no";
    } else if (verb == "go_on") {
      got = names_of(policy_.to_go_on());
    } else if (verb == "end") {
      const std::string& how = args.at(2);
      for (const std::string& name : expand({args.at(1)})) {
        policy_.ended(ids_.at(name), how == "whole"    ? sd::Ending::kWhole
                                     : how == "failed" ? sd::Ending::kFailed
                                                       : sd::Ending::kNothing);
      }
    } else if (verb == "nostream") {
      for (const std::string& name : expand({args.at(1)})) {
        policy_.no_stream(ids_.at(name), std::stoi(args.at(2)));
      }
    } else if (verb == "http2") {
      policy_.speaks_http2(sd::host_key(request_for(args.at(1) + "1")));
    } else if (verb == "claim") {
      const LookAheadPolicy::Claim claim = policy_.claim(request_for(args.at(1)));
      got = joined({claim.id == 0 ? "-" : name_for(claim.id), names_of(claim.dropped)});
      if (got.back() == ' ') got.pop_back();
    } else if (verb == "held") {
      got = std::to_string(policy_.held());
    } else if (verb == "bytes") {
      got = std::to_string(policy_.held_bytes() >> 20);
    } else {
      return "no such verb";
    }
    return got == expected ? "" : "got \"" + got + "\", expected \"" + expected + "\"";
  }

 private:
  sd::PreparedRequest request_for(const std::string& name) const {
    sd::PreparedRequest request;
    request.url.scheme = "http";
    request.url.host = name.substr(0, 1) + ".test";
    request.url.path = "/" + name.substr(1) + ".jpg";
    request.settings = settings_;
    return request;
  }
  static std::string name_of(const sd::PreparedRequest& request) {
    return request.url.host.substr(0, 1) + request.url.path.substr(1, request.url.path.size() - 5);
  }
  std::string name_for(LookAheadPolicy::Id id) const {
    for (const auto& [name, known] : ids_) {
      if (known == id) return name;
    }
    return "?";
  }
  std::string names_of(const std::vector<LookAheadPolicy::Id>& ids) const {
    std::vector<std::string> names;
    for (LookAheadPolicy::Id id : ids) names.push_back(name_for(id));
    return joined(names);
  }

  std::shared_ptr<const sd::Settings> settings_;
  LookAheadPolicy policy_;
  std::map<std::string, LookAheadPolicy::Id> ids_;
  std::shared_ptr<std::vector<std::string>> growing_;  // the names of the plan that grows
  std::shared_ptr<bool> grown_whole_;
};

struct Row {
  const char* what;
  std::vector<const char*> steps;
};

const std::vector<Row> kRows = {
    {"five fetches of a host over HTTP/1.1; one that ends frees its share",
     {"plan a1-8", "starts -> a1-5", "starts ->", "end a1 whole", "starts -> a6", "claim a1 -> a1",
      "starts ->", "held -> 7"}},
    {"each host has its own share", {"plan a1-7 b1-2", "starts -> a1-5 b1-2"}},
    {"a host that speaks HTTP/2 has 127 on the wire; the window reads on as claims move it",
     {"plan a1-300", "starts -> a1-5", "http2 a", "starts -> a6-127", "held -> 256",
      "claim a1 -> a1", "held -> 256", "starts -> a128", "end a2 whole", "starts -> a129"}},
    {"bodies fetched and not yet claimed leave their streams to the next fetches",
     {"http2 a", "plan a1-200", "starts -> a1-127", "end a1-10 whole", "starts -> a128-137",
      "held -> 200"}},
    {"at most 128 fetches are on the wire, however many hosts share them",
     {"http2 a", "http2 b", "plan a1-100 b1-40", "starts -> a1-100 b1-28", "held -> 140",
      "end b1 whole", "starts -> b29"}},
    {"fetches kept from a second connection are planned again, and their host keeps what its "
     "connection carried less one for a run; another host keeps its share",
     {"http2 a", "plan a1-20 b1-2", "starts -> a1-20 b1-2", "nostream a11-20 10", "starts ->",
      "end a1 whole", "starts ->", "end a2 whole", "starts -> a11", "end b1 whole",
      "claim a11 -> a11 a1-10", "starts -> a12-20"}},
    {"a share lowered so does not follow the fetches told of before it",
     {"http2 a", "plan a1-30", "starts -> a1-30", "end a1-10 whole", "nostream a11-30 10",
      "starts -> a11-19", "nostream a12 8", "starts ->", "end a11 whole", "starts ->",
      "end a13 whole", "starts -> a12"}},
    {"a fetch kept back by a connection that a run's stream filled waits until a stream is free",
     {"http2 a", "plan a1-12", "starts -> a1-12", "nostream a12 128", "starts ->", "end a1 whole",
      "starts -> a12", "nostream a12 128", "starts ->", "claim a1 -> a1", "starts -> a12"}},
    {"a claim drops what the pass has gone past, started or not",
     {"plan a1-7", "starts -> a1-5", "claim a6 -> - a1-5", "held -> 1", "starts -> a7"}},
    {"a request the window does not hold drops nothing",
     {"plan a1-2", "starts -> a1-2", "claim z9 -> -", "held -> 2"}},
    {"a fetch that holds nothing: its share is free, and its run asks by itself",
     {"plan a1-6", "starts -> a1-5", "end a1 nothing", "starts -> a6", "claim a1 -> - a1"}},
    {"a failed fetch hands its outcome on, and holds no bytes",
     {"plan a1-2", "starts -> a1-2", "hold a1 10 -> yes", "end a1 failed", "bytes -> 0",
      "claim a1 -> a1"}},
    {"bytes beyond the window wait until a claim makes room, in page order",
     {"plan a1-3", "starts -> a1-3", "hold a1 40 -> yes", "hold a2 30 -> no", "hold a3 10 -> yes",
      "bytes -> 50", "go_on -> a2", "hold a2 30 -> no", "claim a1 -> a1", "bytes -> 10",
      "go_on -> a2", "hold a2 30 -> yes", "bytes -> 40"}},
    {"a window whose bytes are full starts nothing more",
     {"plan a1-8", "starts -> a1-5", "hold a1 64 -> yes", "end a2 nothing", "starts ->",
      "claim a1 -> a1", "starts -> a6-7"}},
    {"a body counted whole once is not counted again as it comes",
     {"plan a1", "starts -> a1", "hold a1 20 -> yes", "hold a1 10 -> yes", "bytes -> 20"}},
    {"an address named again in the window is fetched once",
     {"plan a1 a2 a1 a3", "starts -> a1-3", "held -> 3"}},
    {"an address named again once its run is claimed is left to that run",
     {"http2 a", "http2 b", "http2 c", "plan a1 b1-98 c1-29 a1 d1", "starts -> a1 b1-98 c1-29",
      "claim a1 -> a1", "starts -> d1"}},
    {"a plan that grows is fetched as far as it goes, and read on as it grows",
     {"grow a1-3", "starts -> a1-3", "waiting -> yes", "more a4-7", "starts -> a4-5",
      "end a1 whole", "starts -> a6", "held -> 7", "whole", "waiting -> no", "held -> 7"}},
    {"a plan that grows, read on as claims move the window past it, waits and reads on again",
     {"grow a1-2", "starts -> a1-2", "claim a1 -> a1", "claim a2 -> a2", "held -> 0",
      "waiting -> yes", "more a3 b1", "starts -> a3 b1", "claim a3 -> a3", "whole", "held -> 1",
      "waiting -> no"}},
    {"a plan that grows past the window waits for room, not for the plan",
     {"http2 a", "grow a1-258", "starts -> a1-127", "held -> 256", "waiting -> no",
      "claim a1 -> a1", "held -> 256", "more a259", "claim a2 -> a2", "held -> 256",
      "claim a3 -> a3", "held -> 256", "waiting -> no", "claim a4 -> a4", "held -> 255",
      "waiting -> yes"}},
    {"a new plan gives up what the old one started",
     {"plan a1-3", "starts -> a1-3", "plan b1 -> a1-3", "held -> 1", "starts -> b1"}},
};

struct AskRow {
  bool ahead, asked_before, kept, reply_begun, asks;
};

const std::vector<AskRow> kAskRows = {
    {true, false, false, true, true},     // a fetch ahead, whatever came
    {true, true, true, false, false},     // once only
    {false, false, true, false, true},    // a run's request on a kept connection, nothing came
    {false, false, true, true, false},    // part of the reply came: that is the outcome
    {false, false, false, false, false},  // a fresh connection: the server's own doing
};

}  // namespace

int main() {
  int passed = 0, failed = 0;
  for (const Row& row : kRows) {
    Script script;
    std::string failure;
    for (const char* step : row.steps) {
      failure = script.step(step);
      if (!failure.empty()) {
        failure = std::string(step) + ": " + failure;
        break;
      }
    }
    if (failure.empty()) {
      ++passed;
    } else {
      ++failed;
      std::printf("FAIL %s: %s\n", row.what, failure.c_str());
    }
  }
  for (const AskRow& row : kAskRows) {
    if (sd::asks_again(row.ahead, row.asked_before, row.kept, row.reply_begun) == row.asks) {
      ++passed;
    } else {
      ++failed;
      std::printf("FAIL asks_again(%d, %d, %d, %d)\n", row.ahead, row.asked_before, row.kept,
                  row.reply_begun);
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
