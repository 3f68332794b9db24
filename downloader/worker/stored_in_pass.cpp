// The pictures a pass has stored so far (worker/stored_in_pass.h).

#include "worker/stored_in_pass.h"

#include <deque>
#include <map>

#include "platform/files.h"

namespace sd {

namespace {

// The most pictures remembered: many more than a window of fetches ahead.
constexpr std::size_t kRemembered = 4096;

// A pass's pictures all come from one page, its plan's: a download of another page's (or none's)
// is no part of it.
struct Pass {
  std::string page;                             // empty: no pass
  std::map<std::string, StoredPicture> stored;  // by the picture's address
  std::deque<std::string> order;                // the addresses, oldest first
};
Pass g_pass;

bool of_the_page(const PreparedRequest& request) {
  const Settings& settings = *request.settings;
  return !g_pass.page.empty() && settings.has_page && settings.page.href() == g_pass.page;
}

}  // namespace

void begin_pass(const std::string& page) {
  g_pass = {};
  g_pass.page = page;
}

void note_stored(const PreparedRequest& request, const std::string& destination,
                 const Reply& reply) {
  if (!of_the_page(request)) return;
  const std::string key = picture_address(request.url);
  const auto [entry, is_new] = g_pass.stored.insert_or_assign(
      key, StoredPicture{destination, file_identity(destination), reply});
  if (entry->second.identity.empty()) {
    g_pass.stored.erase(entry);
    return;
  }
  if (is_new) g_pass.order.push_back(key);
  if (g_pass.order.size() > kRemembered) {
    g_pass.stored.erase(g_pass.order.front());
    g_pass.order.pop_front();
  }
}

bool stored_in_pass(const PreparedRequest& request) {
  return of_the_page(request) && g_pass.stored.count(picture_address(request.url)) > 0;
}

const StoredPicture* stored_earlier(const PreparedRequest& request) {
  if (!of_the_page(request)) return nullptr;
  const auto found = g_pass.stored.find(picture_address(request.url));
  if (found == g_pass.stored.end()) return nullptr;
  if (file_identity(found->second.destination) != found->second.identity) return nullptr;
  return &found->second;
}

}  // namespace sd
