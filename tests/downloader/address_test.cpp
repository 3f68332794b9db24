#include "address/address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The address a page names, resolved as sd.exe resolves it before anything is fetched.
struct Resolved {
  sd::Outcome outcome;
  std::string url;
};

Resolved resolve(const std::string& address, const std::string& page) {
  Resolved resolved;
  resolved.outcome = sd::resolve_address(address, page, &resolved.url);
  return resolved;
}

// The web platform's own URL tests: web-platform-tests/wpt, url/resources/urltestdata.json (commit
// 59cc826298cd6214ebc24314aa601364210132c6), every case with an http or https base whose result
// is an http or https address or a failure. `href` is what browsers resolve it to, null where
// they fail the input. `ours` is set where sd.exe deliberately differs: the refusal it gives
// instead (an empty address and a reference within the page name no picture).
struct WebPlatformCase {
  const char* input;
  const char* base;
  const char* href;
  const char* ours = nullptr;
};

constexpr char kFooBar[] = "http://example.org/foo/bar";
constexpr char kTest[] = "http://www.example.com/test";
constexpr char kOther[] = "http://other.com/";
constexpr char kOrg[] = "http://example.org/";
constexpr char kEmpty[] = "no address was given";
constexpr char kWithinPage[] = "refused address: a reference within the page";

const WebPlatformCase kWebPlatformCases[] = {
    {"http://example\t.\norg", kFooBar, "http://example.org/"},
    {"http://user:pass@foo:21/bar;par?b#c", kFooBar, "http://user:pass@foo:21/bar;par?b#c"},
    {"http:foo.com", kFooBar, "http://example.org/foo/foo.com"},
    {"\t   :foo.com   \n", kFooBar, "http://example.org/foo/:foo.com"},
    {" foo.com  ", kFooBar, "http://example.org/foo/foo.com"},
    {"http://f:21/ b ? d # e ", kFooBar, "http://f:21/%20b%20?%20d%20#%20e"},
    {"http://f:/c", kFooBar, "http://f/c"},
    {"http://f:0/c", kFooBar, "http://f:0/c"},
    {"http://f:00000000000000/c", kFooBar, "http://f:0/c"},
    {"http://f:00000000000000000000080/c", kFooBar, "http://f/c"},
    {"http://f:b/c", kFooBar, nullptr},
    {"http://f: /c", kFooBar, nullptr},
    {"http://f:\n/c", kFooBar, "http://f/c"},
    {"http://f:fifty-two/c", kFooBar, nullptr},
    {"http://f:999999/c", kFooBar, nullptr},
    {"non-special://f:999999/c", kFooBar, nullptr},
    {"http://f: 21 / b ? d # e ", kFooBar, nullptr},
    {"", kFooBar, "http://example.org/foo/bar", kEmpty},
    {"  \t", kFooBar, "http://example.org/foo/bar", kEmpty},
    {":foo.com/", kFooBar, "http://example.org/foo/:foo.com/"},
    {":foo.com\\", kFooBar, "http://example.org/foo/:foo.com/"},
    {":", kFooBar, "http://example.org/foo/:"},
    {":a", kFooBar, "http://example.org/foo/:a"},
    {":/", kFooBar, "http://example.org/foo/:/"},
    {":\\", kFooBar, "http://example.org/foo/:/"},
    {":#", kFooBar, "http://example.org/foo/:#"},
    {"#", kFooBar, "http://example.org/foo/bar#", kWithinPage},
    {"#/", kFooBar, "http://example.org/foo/bar#/", kWithinPage},
    {"#\\", kFooBar, "http://example.org/foo/bar#\\", kWithinPage},
    {"#;?", kFooBar, "http://example.org/foo/bar#;?", kWithinPage},
    {"?", kFooBar, "http://example.org/foo/bar?"},
    {"/", kFooBar, "http://example.org/"},
    {":23", kFooBar, "http://example.org/foo/:23"},
    {"/:23", kFooBar, "http://example.org/:23"},
    {"\\x", kFooBar, "http://example.org/x"},
    {"\\\\x\\hello", kFooBar, "http://x/hello"},
    {"::", kFooBar, "http://example.org/foo/::"},
    {"::23", kFooBar, "http://example.org/foo/::23"},
    {"http://a:b@c:29/d", kFooBar, "http://a:b@c:29/d"},
    {"http::@c:29", kFooBar, "http://example.org/foo/:@c:29"},
    {"http://&a:foo(b]c@d:2/", kFooBar, "http://&a:foo(b%5Dc@d:2/"},
    {"http://::@c@d:2", kFooBar, "http://:%3A%40c@d:2/"},
    {"http://foo.com:b@d/", kFooBar, "http://foo.com:b@d/"},
    {"http://foo.com/\\@", kFooBar, "http://foo.com//@"},
    {"http:\\\\foo.com\\", kFooBar, "http://foo.com/"},
    {"http:\\\\a\\b:c\\d@foo.com\\", kFooBar, "http://a/b:c/d@foo.com/"},
    {"//foo/bar", kFooBar, "http://foo/bar"},
    {"http://foo/path;a??e#f#g", kFooBar, "http://foo/path;a??e#f#g"},
    {"http://foo/abcd?efgh?ijkl", kFooBar, "http://foo/abcd?efgh?ijkl"},
    {"http://foo/abcd#foo?bar", kFooBar, "http://foo/abcd#foo?bar"},
    {"[61:24:74]:98", kFooBar, "http://example.org/foo/[61:24:74]:98"},
    {"http:[61:27]/:foo", kFooBar, "http://example.org/foo/[61:27]/:foo"},
    {"http://[1::2]:3:4", kFooBar, nullptr},
    {"http://2001::1", kFooBar, nullptr},
    {"http://2001::1]", kFooBar, nullptr},
    {"http://2001::1]:80", kFooBar, nullptr},
    {"http://[2001::1]", kFooBar, "http://[2001::1]/"},
    {"http://[::127.0.0.1]", kFooBar, "http://[::7f00:1]/"},
    {"http://[::127.0.0.1.]", kFooBar, nullptr},
    {"http://[0:0:0:0:0:0:13.1.68.3]", kFooBar, "http://[::d01:4403]/"},
    {"http://[2001::1]:80", kFooBar, "http://[2001::1]/"},
    {"http:/example.com/", kFooBar, "http://example.org/example.com/"},
    {"https:/example.com/", kFooBar, "https://example.com/"},
    {"http:example.com/", kFooBar, "http://example.org/foo/example.com/"},
    {"https:example.com/", kFooBar, "https://example.com/"},
    {"/a/b/c", kFooBar, "http://example.org/a/b/c"},
    {"/a/ /c", kFooBar, "http://example.org/a/%20/c"},
    {"/a%2fc", kFooBar, "http://example.org/a%2fc"},
    {"/a/%2f/c", kFooBar, "http://example.org/a/%2f/c"},
    {"#\u03B2", kFooBar, "http://example.org/foo/bar#%CE%B2", kWithinPage},
    {"/", kTest, "http://www.example.com/"},
    {"/test.txt", kTest, "http://www.example.com/test.txt"},
    {".", kTest, "http://www.example.com/"},
    {"..", kTest, "http://www.example.com/"},
    {"test.txt", kTest, "http://www.example.com/test.txt"},
    {"./test.txt", kTest, "http://www.example.com/test.txt"},
    {"../test.txt", kTest, "http://www.example.com/test.txt"},
    {"../aaa/test.txt", kTest, "http://www.example.com/aaa/test.txt"},
    {"../../test.txt", kTest, "http://www.example.com/test.txt"},
    {"\u4E2D/test.txt", kTest, "http://www.example.com/%E4%B8%AD/test.txt"},
    {"http://www.example2.com", kTest, "http://www.example2.com/"},
    {"//www.example2.com", kTest, "http://www.example2.com/"},
    {"http://ExAmPlE.CoM", kOther, "http://example.com/"},
    {"http://example example.com", kOther, nullptr},
    {"http://Goo%20 goo%7C|.com", kOther, nullptr},
    {"http://[]", kOther, nullptr},
    {"http://[:]", kOther, nullptr},
    {"http://GOO\u00A0\u3000goo.com", kOther, nullptr},
    {"http://GOO\u200B\u2060\uFEFFgoo.com", kOther, "http://googoo.com/"},
    {"http://www.foo\u3002bar.com", kOther, "http://www.foo.bar.com/"},
    {"http://\uFDD0zyx.com", kOther, nullptr},
    {"http://%ef%b7%90zyx.com", kOther, nullptr},
    {"http://\uFF27\uFF4F.com", kOther, "http://go.com/"},
    {"http://\uFF05\uFF14\uFF11.com", kOther, nullptr},
    {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com", kOther, nullptr},
    {"http://\uFF05\uFF10\uFF10.com", kOther, nullptr},
    {"http://%ef%bc%85%ef%bc%90%ef%bc%90.com", kOther, nullptr},
    {"http://\u4F60\u597D\u4F60\u597D", kOther, "http://xn--6qqa088eba/"},
    {"http://%zz%66%a.com", kOther, nullptr},
    {"http://%25", kOther, nullptr},
    {"http://hello%00", kOther, nullptr},
    {"http://%30%78%63%30%2e%30%32%35%30.01", kOther, "http://192.168.0.1/"},
    {"http://%30%78%63%30%2e%30%32%35%30.01%2e", kOther, "http://192.168.0.1/"},
    {"http://192.168.0.257", kOther, nullptr},
    {"http://%3g%78%63%30%2e%30%32%35%30%2E.01", kOther, nullptr},
    {"http://192.168.0.1 hello", kOther, nullptr},
    {"http://\uFF10\uFF38\uFF43\uFF10\uFF0E\uFF10\uFF12\uFF15\uFF10\uFF0E\uFF10\uFF11", kOther,
     "http://192.168.0.1/"},
    {"http://[google.com]", kOther, nullptr},
    {"http://[::1.2.3.4x]", kOther, nullptr},
    {"http://[::1.2.3.]", kOther, nullptr},
    {"http://[::1.2.]", kOther, nullptr},
    {"http://[::.1.2]", kOther, nullptr},
    {"http://[::1.]", kOther, nullptr},
    {"http://[::.1]", kOther, nullptr},
    {"http://[::%31]", kOther, nullptr},
    {"http://%5B::1]", kOther, nullptr},
    {"http://foo:\U0001F4A9@example.com/bar", kOther, "http://foo:%F0%9F%92%A9@example.com/bar"},
    {"https://@test@test@example:800/", "http://doesnotmatter/",
     "https://%40test%40test@example:800/"},
    {"https://@@@example", "http://doesnotmatter/", "https://%40%40@example/"},
    {"http://`{}:`{}@h/`{}?`{}", "http://doesnotmatter/",
     "http://%60%7B%7D:%60%7B%7D@h/%60%7B%7D?`{}"},
    {"/some/path", "http://user@example.org/smth", "http://user@example.org/some/path"},
    {"", "http://user:pass@example.org:21/smth", "http://user:pass@example.org:21/smth", kEmpty},
    {"/some/path", "http://user:pass@example.org:21/smth",
     "http://user:pass@example.org:21/some/path"},
    {"http://1.2.3.4/", kOther, "http://1.2.3.4/"},
    {"http://1.2.3.4./", kOther, "http://1.2.3.4/"},
    {"http://192.168.257", kOther, "http://192.168.1.1/"},
    {"http://192.168.257.", kOther, "http://192.168.1.1/"},
    {"http://192.168.257.com", kOther, "http://192.168.257.com/"},
    {"http://256", kOther, "http://0.0.1.0/"},
    {"http://256.com", kOther, "http://256.com/"},
    {"http://999999999", kOther, "http://59.154.201.255/"},
    {"http://999999999.", kOther, "http://59.154.201.255/"},
    {"http://999999999.com", kOther, "http://999999999.com/"},
    {"http://10000000000", kOther, nullptr},
    {"http://10000000000.com", kOther, "http://10000000000.com/"},
    {"http://4294967295", kOther, "http://255.255.255.255/"},
    {"http://4294967296", kOther, nullptr},
    {"http://0xffffffff", kOther, "http://255.255.255.255/"},
    {"http://0xffffffff1", kOther, nullptr},
    {"http://256.256.256.256", kOther, nullptr},
    {"http://[1:0::]", "http://example.net/", "http://[1::]/"},
    {"http://[0:1:2:3:4:5:6:7:8]", "http://example.net/", nullptr},
    {"http://f:4294967377/c", kOrg, nullptr},
    {"http://f:18446744073709551697/c", kOrg, nullptr},
    {"http://f:340282366920938463463374607431768211537/c", kOrg, nullptr},
    {"?a=b&c=d", kFooBar, "http://example.org/foo/bar?a=b&c=d"},
    {"??a=b&c=d", kFooBar, "http://example.org/foo/bar??a=b&c=d"},
    {"http:", kFooBar, "http://example.org/foo/bar"},
    {"http:", "https://example.org/foo/bar", nullptr},
    {"#link", "https://example.org/##link", "https://example.org/#link", kWithinPage},
    {"https://user:pass[\x7F@foo/bar", "http://example.org", "https://user:pass%5B%7F@foo/bar"},
    {"http://1.2.3.4.5", kOther, nullptr},
    {"http://1.2.3.4.5.", kOther, nullptr},
    {"http://256.256.256.256.256", kOther, nullptr},
    {"http://256.256.256.256.256.", kOther, nullptr},
    {"///test", kOrg, "http://test/"},
    {"///\\//\\//test", kOrg, "http://test/"},
    {"///example.org/path", kOrg, "http://example.org/path"},
    {"///example.org/../path", kOrg, "http://example.org/path"},
    {"///example.org/../../", kOrg, "http://example.org/"},
    {"///example.org/../path/../../", kOrg, "http://example.org/"},
    {"///example.org/../path/../../path", kOrg, "http://example.org/path"},
    {"/\\/\\//example.org/../path", kOrg, "http://example.org/path"},
};

TEST(ResolveAddress, AgreesWithTheWebPlatformTestsButWhereItDeliberatelyRefuses) {
  int agree = 0, deliberate = 0;
  for (const WebPlatformCase& row : kWebPlatformCases) {
    SCOPED_TRACE(std::string("input \"") + row.input + "\" against " + row.base);
    const Resolved got = resolve(row.input, row.base);
    if (row.ours != nullptr) {
      ++deliberate;
      EXPECT_FALSE(got.outcome.ok()) << got.url;
      EXPECT_EQ(got.outcome.reason, row.ours);
    } else if (row.href == nullptr) {
      EXPECT_FALSE(got.outcome.ok()) << got.url;
      EXPECT_EQ(got.outcome.status, sd::kRefused);
      agree += !got.outcome.ok();
    } else {
      EXPECT_TRUE(got.outcome.ok()) << got.outcome.reason;
      EXPECT_EQ(got.url, row.href);
      agree += got.outcome.ok() && got.url == row.href;
    }
  }
  std::printf("%d of %zu web platform cases agree, %d deliberately refused\n", agree,
              sizeof kWebPlatformCases / sizeof kWebPlatformCases[0], deliberate);
}

TEST(ResolveAddress, KeepsThePictureRules) {
  struct Row {
    const char* address;
    const char* page;  // empty: the address is the page's, as the user typed it
    const char* url;   // null: refused, with `reason`
    const char* reason;
  };
  const Row rows[] = {
      // What the markup wraps around an address is no part of it.
      {"  'x/p/cat.jpg'  ", "http://h/a/", "http://h/a/x/p/cat.jpg", nullptr},
      {" \"x/p/\ncat.jpg\" ", "http://h/a/", "http://h/a/x/p/cat.jpg", nullptr},
      // Quotation marks as a style attribute writes them, around url(...)'s address.
      {"&quot;x/p/cat.jpg&quot;", "http://h/a/", "http://h/a/x/p/cat.jpg", nullptr},
      {"&#34;x/p/cat.jpg&#34;", "http://h/a/", "http://h/a/x/p/cat.jpg", nullptr},
      {" &#39;x/p/cat.jpg&#39; ", "http://h/a/", "http://h/a/x/p/cat.jpg", nullptr},
      {"&#x22;x/p/cat.jpg&#X22;", "http://h/a/", "http://h/a/x/p/cat.jpg", nullptr},
      {"&QUOT;x.jpg&#039;", "http://h/a/", "http://h/a/&QUOT;x.jpg&#039;", nullptr},
      {"&QUOT;x.jpg&quot;", "http://h/a/", "http://h/a/x.jpg", nullptr},
      {"&quot;x.jpg&#39;", "http://h/a/", "http://h/a/&quot;x.jpg&#39;", nullptr},
      {"a&quot;x.jpg&quot;", "http://h/a/", "http://h/a/a&quot;x.jpg&quot;", nullptr},
      // Bytes from 0x80 up go out as they stand, whatever the page's code page.
      {"\xC4\xE3\xBA\xC3.jpg", "http://h/a/", "http://h/a/%C4%E3%BA%C3.jpg", nullptr},
      {"\xC4\xE3.jpg?q=\xC4\xE3#\xC4", "http://h/", "http://h/%C4%E3.jpg?q=%C4%E3#%C4", nullptr},
      // A page address typed without a scheme is http, a host and port included.
      {"example.com/gallery", "", "http://example.com/gallery", nullptr},
      {"//example.com", "", "http://example.com/", nullptr},
      {"localhost:8080/x", "", "http://localhost:8080/x", nullptr},
      {"HTTPS://Example.COM:443/a/../b", "", "https://example.com/b", nullptr},
      // Refused before anything is asked for.
      {"#clip", "http://h/a/", nullptr, "refused address: a reference within the page"},
      {"javascript:void(0)", "http://h/", nullptr,
       "refused address: only http and https are fetched, not javascript:"},
      {"http://\xC4\xE3/x.jpg", "", nullptr, "refused address: the host name is not UTF-8"},
      {"http://\xE4\xBD\xA0%00evil.com/", "", nullptr,
       "refused address: the host name holds a character no host may hold"},
      {"http://h:65536/", "", nullptr, "refused address: the port is not a number from 0 to 65535"},
      {"http://user@/x.jpg", "", nullptr, "refused address: no host after the user name"},
      {"x.jpg", "no page", nullptr, "refused address: the page's own address is no web address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const Resolved got = resolve(row.address, row.page);
    if (row.url != nullptr) {
      EXPECT_TRUE(got.outcome.ok()) << got.outcome.reason;
      EXPECT_EQ(got.url, row.url);
    } else {
      EXPECT_EQ(got.outcome.status, sd::kRefused);
      EXPECT_EQ(got.outcome.reason, row.reason);
    }
  }
}

}  // namespace
