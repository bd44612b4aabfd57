/*
 * Pins the splitting, the unescaping and the endpoint rules with tables of inputs and complete
 * expected results. The tables hold the borderline forms next to the plain ones, so a changed rule
 * shows up as a failing row. Rows have no names; the input itself is attached to a failure
 * instead.
 */
#include "rpc/url.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(URLTest, ParseURLSplitsWithoutDecoding) {
  struct Case {
    std::string url;
    std::string scheme, authority, path;
    // nullopt stands for an absent mark, and comparing optionals keeps that apart from a mark with
    // nothing after it.
    std::optional<std::string> query, fragment;
    bool has_authority;
  } cases[] = {
      {"https://user:pw@host.example:8443/rpc/a%20b?x=1#f", "https", "host.example:8443", "/rpc/a%20b", "x=1", "f",
       true},
      {"http://h?q#f", "http", "h", "", "q", "f", true},
      {"http://h/p#f?q", "http", "h", "/p", std::nullopt, "f?q", true},
      {"http://[::1]:80", "http", "[::1]:80", "", std::nullopt, std::nullopt, true},
      {"/just/a/path", "", "", "/just/a/path", std::nullopt, std::nullopt, false},
      {"host:80/x", "host", "", "80/x", std::nullopt, std::nullopt, false},       // a scheme, no authority
      {"1http://h/x", "", "", "1http://h/x", std::nullopt, std::nullopt, false},  // not a scheme name
      {"//h/x", "", "", "//h/x", std::nullopt, std::nullopt, false},              // no scheme: all path
      {"", "", "", "", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    // The fields below can be read only from a successful result, so a URL that fails to parse
    // ends the test here.
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->has_authority, c.has_authority);
    EXPECT_EQ(u->authority, c.authority);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
  // The '/' ends the authority at "[::1", before any closing bracket.
  auto open = ParseURL("http://[::1/x");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "missing ']' in host");
}

TEST(URLTest, UnescapeDecodesOrNamesTheBadEscape) {
  struct Case {
    std::string text;
    std::string want;  // the decoded text, or the whole error message
  } cases[] = {
      {"/a%20b", "/a b"},
      {"%2F%2f", "//"},
      {"plain", "plain"},
      {"/%zz/x", "invalid URL escape \"%zz\""},
      {"/%4", "invalid URL escape \"%4\""},
      {"/x%", "invalid URL escape \"%\""},
  };
  for (const Case& c : cases) {
    auto r = Unescape(c.text);
    // One comparison covers both outcomes: a bad escape that was decoded after all would not equal
    // the expected message.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.text;
  }
}

TEST(URLTest, PostEndpointOfAnRPCURL) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_field, target;
  } cases[] = {
      {"http://127.0.0.1:8080/rpc", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/rpc"},
      {"https://[::1]/x?y", true, "::1", "443", "[::1]", "/x?y"},
      {"http://u@h", false, "h", "80", "h", "/"},
      {"http://h?x", false, "h", "80", "h", "/?x"},
      {"http://h/p#f", false, "h", "80", "h", "/p#f"},  // the rest as written
      {"http://a:b:8080/", false, "a:b", "8080", "a:b:8080", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = PostEndpointOf(c.url);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->tls, c.tls);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->host_field, c.host_field);
    EXPECT_EQ(e->target, c.target);
  }
  struct Bad {
    std::string url, message;
  } bad[] = {
      {"ftp://h/x", "unsupported protocol scheme in ftp://h/x"},
      {"HTTP://h/x", "unsupported protocol scheme in HTTP://h/x"},
      {"http:/h/x", "unsupported protocol scheme in http:/h/x"},
      {"ftp://[h/x", "unsupported protocol scheme in ftp://[h/x"},  // the scheme is judged first
      {"http://[::1/x", "missing ']' in host"},
      {"http://:80/x", "no host in request URL"},
      {"https://user@/x", "no host in request URL"},
  };
  for (const Bad& b : bad) {
    auto e = PostEndpointOf(b.url);
    // "ok" equals none of the messages, so a URL accepted by mistake fails its row.
    EXPECT_EQ(e ? "ok" : e.error().message(), b.message) << b.url;
  }
}

}  // namespace
}  // namespace rpc
