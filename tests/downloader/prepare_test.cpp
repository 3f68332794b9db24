/*
 * Checks how a download request and its settings become a prepared request: the resolved address,
 * the settings with their defaults and proxies, and the outcome when no request can be made. The
 * tests build a request with picture(), put it through prepared() or sd::prepare, and compare the
 * result or read its settings. The matching of hosts against no_proxy and the reading of a proxy
 * address are tested directly, without a request. The last test writes a file with extended
 * attributes under /tmp, so the file system there must accept user attributes.
 */
#include "worker/prepare.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

sd::Request picture(std::initializer_list<std::pair<int, const char*>> settings) {
  sd::Request request{"p/cat.jpg", "pictures/cat.jpg", {}};
  request.settings[sd::kPageUrl] = "http://example.org/dir/page.html";
  for (const auto& [index, value] : settings) request.settings[index] = value;
  return request;
}

sd::PreparedRequest prepared(const sd::Request& request) {
  sd::PreparedRequest result;
  const sd::Outcome outcome = sd::prepare(request, &result);
  EXPECT_TRUE(outcome.ok()) << outcome.reason;
  return result;
}

TEST(Prepare, TwoDownloadsMakeTheSameRequestExactlyWhenEverythingThatShapesItIsTheSame) {
  const sd::PreparedRequest plain = prepared(picture({}));
  EXPECT_EQ(plain.url.href(), "http://example.org/dir/p/cat.jpg");
  EXPECT_EQ(plain.settings->stall_timeout, 30);
  EXPECT_TRUE(plain == prepared(picture({})));
  // Every setting of the table counts, the proxies among them.
  for (int index = 0; index < sd::kSettingCount; ++index) {
    // The page address needs a web address as its value, so it has a comparison of its own after
    // the loop.
    if (index == sd::kPageUrl || index == sd::kKeepOtherFiles) continue;
    // The values have to pass the checks in prepare, or prepared() reports a failure. The >=
    // relies on the proxy settings standing last in the index order; 17 differs from the default
    // stall timeout of 30.
    const char* value = index >= sd::kHttpProxy ? "http://127.0.0.1:3128"
                        : index == sd::kCaFile  ? "/etc/ssl/certs/ca-certificates.crt"
                        : index == sd::kCaPath  ? "/etc/ssl/certs"
                                                : "17";
    EXPECT_FALSE(plain == prepared(picture({{index, value}}))) << sd::kSettingNames[index];
  }
  // Both pages lie in /dir/, so the picture's address resolves to the same text; the requests
  // differ by the page address alone.
  EXPECT_FALSE(plain == prepared(picture({{sd::kPageUrl, "http://example.org/dir/other.html"}})));
  sd::Request elsewhere = picture({});
  elsewhere.address = "/dir/p/cat.jpg";  // the same address, written otherwise
  EXPECT_TRUE(plain == prepared(elsewhere));
}

TEST(Prepare, TheProxyOfAHopIsThatOfItsScheme) {
  const sd::PreparedRequest request = prepared(picture({{sd::kHttpsProxyUpper, "http://s:1"},
                                                        {sd::kAllProxy, "http://all:2"},
                                                        {sd::kNoProxyUpper, "localhost"}}));
  // No kHttpsProxy is set, so https takes the upper-case spelling, while http has no proxy of its
  // own and falls back to kAllProxy.
  EXPECT_EQ(request.settings->proxy_for("https"), "http://s:1");
  EXPECT_EQ(request.settings->proxy_for("http"), "http://all:2");
  EXPECT_EQ(request.settings->no_proxy, "localhost");
  const sd::PreparedRequest own =
      prepared(picture({{sd::kHttpsProxy, "http://own:3"}, {sd::kHttpsProxyUpper, "http://s:1"}}));
  // With both spellings set, kHttpsProxy wins over kHttpsProxyUpper. Without kAllProxy, http is
  // left with an empty proxy.
  EXPECT_EQ(own.settings->proxy_for("https"), "http://own:3");
  EXPECT_EQ(own.settings->proxy_for("http"), "");
}

TEST(Prepare, HostsInNoProxyAreReachedWithoutTheProxy) {
  const struct {
    const char* no_proxy;
    const char* host;
    bool bypassed;
  } rows[] = {
      {"", "example.org", false},
      {"*", "example.org", true},
      {"example.org", "EXAMPLE.org.", true},
      {"example.org", "img.example.org", true},
      {".example.org", "img.example.org", true},
      {"example.org", "badexample.org", false},
      {"img.example.org", "example.org", false},
      {"a.test, example.org b.test", "example.org", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "10.example.org", false},
      {"::1", "[::1]", true},
  };
  for (const auto& row : rows) {
    sd::Settings settings;
    settings.no_proxy = row.no_proxy;
    EXPECT_EQ(settings.bypasses_proxy(row.host), row.bypassed) << row.no_proxy << " " << row.host;
  }
}

TEST(Prepare, AProxyIsReadAsAWebAddressAndNamedWithoutItsPassword) {
  EXPECT_EQ(sd::read_proxy("127.0.0.1:3128"), "http://127.0.0.1:3128");
  EXPECT_EQ(sd::proxy_fault("SOCKS5H://[::1]:1080"), "");
  EXPECT_EQ(sd::proxy_fault("http://me:pass@h:8080/"), "");
  for (const char* bad : {"ftp://h:1", "http://", "http://:80", "http://h:0", "http://h:x"}) {
    EXPECT_NE(sd::proxy_fault(bad), "") << bad;
  }
  const sd::PreparedRequest request = prepared(
      picture({{sd::kHttpsProxyUpper, "me:secret@s:1"}, {sd::kAllProxy, "http://all:2/path"}}));
  EXPECT_EQ(request.settings->proxy_for("https"), "http://me:secret@s:1");
  // proxy_for keeps the user and password, which the connection needs; proxy_named_for drops them
  // and the path, and adds the setting the proxy came from.
  EXPECT_EQ(request.settings->proxy_named_for("https"), "http://s:1 (HTTPS_PROXY)");
  EXPECT_EQ(request.settings->proxy_named_for("http"), "http://all:2 (all_proxy)");
}

TEST(Prepare, ADownloadThatMakesNoRequestSaysWhy) {
  struct Row {
    sd::Request request;
    sd::Status status;
    // Whether the address was already resolved when preparation stopped, seen by a scheme in the
    // result's url.
    bool resolved;
  };
  sd::Request refused = picture({});
  refused.address = "mailto:me@example.org";
  char folder[] = "/tmp/prepare-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // A file stored from another address, as asked for and as come from.
  const std::string own = std::string(folder) + "/own.jpg";
  std::FILE* file = std::fopen(own.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  ASSERT_EQ(setxattr(own.c_str(), "user.xdg.origin.url", "http://other/x.jpg", 18, 0), 0);
  ASSERT_EQ(setxattr(own.c_str(), "user.sd.asked", "http://other/x.jpg", 18, 0), 0);
  sd::Request kept = picture({{sd::kKeepOtherFiles, "1"}});
  kept.destination = own;
  const Row rows[] = {
      {picture({{sd::kStallTimeout, "0"}}), sd::kUsage, false},
      {picture({{sd::kKeepOtherFiles, "yes"}}), sd::kUsage, false},
      {picture({{sd::kPageUrl, "ftp://example.org/"}}), sd::kUsage, false},
      {refused, sd::kRefused, false},
      {kept, sd::kOtherFile, true},
  };
  for (const Row& row : rows) {
    sd::PreparedRequest result;
    const sd::Outcome outcome = sd::prepare(row.request, &result);
    EXPECT_EQ(outcome.status, row.status) << row.request.address << ": " << outcome.reason;
    EXPECT_EQ(!result.url.scheme.empty(), row.resolved) << row.request.address;
  }
  // rmdir removes only an empty folder, so the file has to go first.
  std::remove(own.c_str());
  rmdir(folder);
}

}  // namespace
