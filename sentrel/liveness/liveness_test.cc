#include "sentrel/liveness/liveness.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/rpc_standin.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;
using testsupport::RpcAnswer;
using testsupport::RpcStandin;

// Keeps log lines in memory so that tests can compare them whole. The lock covers writes only; the
// tests read the lines after Run has returned.
class LinesSink : public slogger::Sink {
 public:
  errors::Status Write(std::string_view line) override {
    // The length also leaves out the line's last character, its newline: "T [sentrel] INFO x\n"
    // has 19 characters and its first space at 1, so 16 are kept from position 2, "[sentrel] INFO
    // x".
    std::lock_guard<std::mutex> lock(mu);
    // Drop the time stamp: "<stamp> [sentrel] LEVEL message [attrs]".
    lines.emplace_back(line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LivenessTest : public ::testing::Test {
 public:
  // Gives a new host and a configuration that enables the check. It leaves the sink, the waits and
  // the shutdown count alone, so a test that calls it again for each case must clear those itself.
  void SetUp() override {
    auto h = RpcStandin::Start({});
    ASSERT_TRUE(h);
    host_ = std::move(*h);
    cfg_ = {host_->Url() + "/rpc/service_session_status", "sess-1", 5, true};
    env_ = {{"KV_SESSION_RPC_COOKIE", "cookie"}, {"KV_SERVER_ADDRESS", "127.0.0.1"}};
  }

  // Runs the loop with a sleep that records every wait and reports the context's end after `polls` polls.
  void Run(int polls) {
    int polled = 0;
    auto sleep = [&](std::stop_token, std::chrono::nanoseconds d) {
      waits_.push_back(d);
      // The grace is told from a poll interval by its length alone, so a test with an interval
      // equal to the grace would be miscounted. It ends the context only when no poll is wanted.
      if (d == std::chrono::nanoseconds(kLivenessGrace)) return polls == 0;
      // The loop waits after each poll, so ending on wait number `polls` allows exactly that many
      // requests: with 4, the waits are the grace and four intervals.
      return ++polled >= polls;
    };
    // An unset variable reads as an empty string; looking it up with count first keeps operator[]
    // from adding it to the map.
    auto getenv = [&](const std::string& k) { return env_.count(k) ? env_[k] : std::string(); };
    runLivenessLoop({}, slogger::New(sink_, slogger::kInfo, "sentrel"), getenv, sleep, [&] { ++shutdowns_; }, cfg_);
  }

  std::unique_ptr<RpcStandin> host_;
  livenessConfig cfg_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<LinesSink> sink_ = std::make_shared<LinesSink>();
  std::vector<std::chrono::nanoseconds> waits_;
  int shutdowns_ = 0;
};

TEST_F(LivenessTest, DisabledCases) {
  // Each setup breaks one thing in a working configuration. An empty line means that nothing may
  // be logged: without a URL the check was not asked for.
  struct Case {
    std::function<void(LivenessTest&)> setup;
    std::string line;
  } cases[] = {
      {[](LivenessTest& t) { t.cfg_.livenessURL = ""; }, ""},
      {[](LivenessTest& t) { t.cfg_.livenessID = ""; },
       "[sentrel] WARNING liveness check disabled: --liveness-url given without --liveness-id"},
      {[](LivenessTest& t) { t.env_.erase("KV_SERVER_ADDRESS"); },
       "[sentrel] WARNING liveness check disabled: KV_SESSION_RPC_COOKIE or KV_SERVER_ADDRESS not set"},
      {[](LivenessTest& t) { t.env_["KV_SESSION_RPC_COOKIE"] = ""; },
       "[sentrel] WARNING liveness check disabled: KV_SESSION_RPC_COOKIE or KV_SERVER_ADDRESS not set"},
      {[](LivenessTest& t) { t.cfg_.livenessURL = t.host_->Url(); },
       "[sentrel] WARNING liveness check disabled: could not parse --liveness-url [url: URL, error: must be an "
       "absolute URL with a path]"},
  };
  for (auto& c : cases) {
    // Undoes what the previous case changed in the configuration and the environment.
    LivenessTest::SetUp();
    c.setup(*this);
    std::string expected = c.line;
    if (auto pos = expected.find("url: URL"); pos != std::string::npos) expected.replace(pos + 5, 3, host_->Url());
    Run(1);
    EXPECT_EQ(host_->RequestCount(), 0u);
    // A disabled check returns before the grace, so not even one wait is recorded.
    EXPECT_TRUE(waits_.empty());
    if (expected.empty()) {
      EXPECT_TRUE(sink_->lines.empty());
    } else {
      EXPECT_EQ(sink_->lines, std::vector<std::string>{expected});
    }
    sink_->lines.clear();
  }
}

TEST_F(LivenessTest, NoPollDuringTheGrace) {
  Run(0);  // the context ends during the grace
  EXPECT_EQ(host_->RequestCount(), 0u);
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_EQ(waits_[0], std::chrono::nanoseconds(15min));
  EXPECT_EQ(sink_->lines, std::vector<std::string>{"[sentrel] INFO liveness check enabled [url: " + cfg_.livenessURL +
                                                   ", interval-minutes: 5]"});
  EXPECT_EQ(shutdowns_, 0);
}

TEST_F(LivenessTest, NotAliveShutsDownWithTheReason) {
  host_->Script({RpcAnswer::Alive(), RpcAnswer::NotAlive("session ended")});
  // Ten polls are allowed but only two requests are expected, so it is the host's answer that ends
  // the loop, not the sleep.
  Run(10);
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_EQ(host_->RequestCount(), 2u);
  EXPECT_EQ(sink_->lines.back(),
            "[sentrel] INFO forgewell reports this service session should no longer be running; shutting down "
            "[reason: session ended]");
  auto req = host_->Requests().at(0);
  EXPECT_EQ(req.path, "/rpc/service_session_status");
  EXPECT_EQ(req.body,
            "{\"method\":\"/rpc/service_session_status\",\"kwparams\":{\"service\":\"voruziviri\",\"session_id\":"
            "\"sess-1\"}}\n");
  EXPECT_EQ(req.Header("X-KV-Session-Server-RPC-Cookie"), "cookie");
}

TEST_F(LivenessTest, EmptyReplyReadsAsNotAlive) {
  // A reply without a result is a valid answer, not a failed check: it shuts down with an empty
  // reason instead of adding a strike.
  host_->Script({{.body = "{}"}});
  Run(10);
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_EQ(sink_->lines.back(),
            "[sentrel] INFO forgewell reports this service session should no longer be running; shutting down "
            "[reason: ]");
}

TEST_F(LivenessTest, ThreeStrikesInARow) {
  // An HTTP error, an error object and a reply that is not JSON all add to the same count, so
  // three different failures reach the threshold of 3.
  host_->Script({RpcAnswer::Status(500), RpcAnswer::ErrorObject(7, "no such session"),
                 {.content_type = "text/html", .body = "<html>"}});
  Run(10);
  EXPECT_EQ(shutdowns_, 1);
  std::vector<std::string> want = {
      "[sentrel] INFO liveness check enabled [url: " + cfg_.livenessURL + ", interval-minutes: 5]",
      "[sentrel] WARNING liveness check failed [error: RPC request /rpc/service_session_status failed with status "
      "code 500, strikes: 1, threshold: 3]",
      "[sentrel] WARNING liveness check failed [error: service_session_status returned an error: no such session, "
      "strikes: 2, threshold: 3]",
      "[sentrel] WARNING liveness check failed [error: RPC request /rpc/service_session_status failed: non-JSON "
      "response, strikes: 3, threshold: 3]",
      "[sentrel] WARNING liveness check failed too many times in a row; shutting down",
  };
  EXPECT_EQ(sink_->lines, want);
}

TEST_F(LivenessTest, SuccessResetsTheStrikes) {
  // The count goes 1, 2, back to 0 on the alive answer, then 1 and 0 again: three failures in all,
  // but never three in a row.
  host_->Script({RpcAnswer::Status(500), RpcAnswer::Status(502), RpcAnswer::Alive(), RpcAnswer::Status(503),
                 RpcAnswer::Alive()});
  Run(5);
  EXPECT_EQ(shutdowns_, 0);
  std::vector<std::string> strikes;
  for (const auto& l : sink_->lines) {
    // "strikes: " is 9 characters long, and one digit is enough because the threshold is 3.
    if (auto p = l.find("strikes: "); p != std::string::npos) strikes.push_back(l.substr(p + 9, 1));
  }
  EXPECT_EQ(strikes, (std::vector<std::string>{"1", "2", "1"}));
}

TEST_F(LivenessTest, NotFoundIsToleratedWithOneLine) {
  host_->Script({RpcAnswer::Status(404)});
  Run(6);
  EXPECT_EQ(shutdowns_, 0);
  EXPECT_EQ(host_->RequestCount(), 6u);
  // One line enables the check and one reports the 404, which carries no strike count; the other
  // polls must add nothing.
  ASSERT_EQ(sink_->lines.size(), 2u);
  EXPECT_EQ(sink_->lines[1],
            "[sentrel] INFO liveness endpoint not found on this Forgewell; ignoring until it upgrades [error: RPC "
            "request /rpc/service_session_status failed with status code 404]");
}

// An interval of 0 minutes or less means "as often as allowed": a second between polls, never less,
// and a warning at start. The waits the loop asks for are the time between the stand-in's requests.
TEST_F(LivenessTest, IntervalOfZeroOrLessWaitsASecondBetweenPolls) {
  const std::string warning =
      "[sentrel] WARNING liveness interval of 0 minutes or less: polling once a second [interval-minutes: ";
  // The smallest int64 is among the cases because turning that many minutes into nanoseconds would
  // overflow; the one-second floor has to apply before any such conversion.
  struct Case {
    int64_t minutes;
    std::chrono::nanoseconds wait;
    bool warned;
  } cases[] = {
      {0, 1s, true},
      {-2, 1s, true},
      {std::numeric_limits<int64_t>::min(), 1s, true},
      {1, 1min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    LivenessTest::SetUp();
    cfg_.livenessIntervalMinutes = c.minutes;
    Run(4);
    EXPECT_EQ(host_->RequestCount(), 4u);
    // The grace and one wait after each of the four polls.
    ASSERT_EQ(waits_.size(), 5u);
    EXPECT_EQ(waits_[0], std::chrono::nanoseconds(kLivenessGrace));
    for (size_t i = 1; i < waits_.size(); i++) EXPECT_EQ(waits_[i], c.wait) << i;
    const auto warned = std::find(sink_->lines.begin(), sink_->lines.end(), warning + std::to_string(c.minutes) + "]");
    EXPECT_EQ(warned != sink_->lines.end(), c.warned);
    if (c.warned) {
      EXPECT_EQ(warned - sink_->lines.begin(), 1);  // right after the line that enables the check
    }
    // SetUp keeps these, and leftover waits would make the next case count 10 instead of 5.
    waits_.clear();
    sink_->lines.clear();
  }
  // A negative wait returns at once, and false says that the context has not ended.
  EXPECT_FALSE(realLivenessSleep({}, -1ms));
}

TEST(LivenessTLSTest, VerificationFollowsTheSetting) {
  auto host = RpcStandin::Start({.tls = true});
  ASSERT_TRUE(host);
  auto path = "/rpc/status";
  // Both settings use the same running host, so a failure with verification on cannot come from a
  // host that is down.
  for (bool verify : {true, false}) {
    auto client = rpc::NewClientWithHTTPClient(livenessClientOptions(verify), (*host)->Url(), "c");
    auto r = checkLiveness({}, client, path, "id");
    EXPECT_EQ(r.has_value(), !verify) << verify;  // the stand-in's certificate is not trusted here
  }
}

TEST(LivenessSleepTest, EndsEarlyWhenTheContextEnds) {
  std::stop_source src;
  // The stop arrives while the main thread is already waiting; a sleep that missed it would hold
  // the test for an hour. True means the context ended, false that the time ran out.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  EXPECT_TRUE(realLivenessSleep(src.get_token(), 1h));
  t.join();
  EXPECT_FALSE(realLivenessSleep({}, 1ms));
}

// The host's reply is read from the network: nesting beyond any real reply is refused before it is
// parsed, wherever it sits; a deep but bounded member that is ignored does not matter.
TEST(DecodeLivenessResponseTest, NestingDepth) {
  // The brackets balance, as in "[[]]" for 2, so the text is valid JSON and only its depth can get
  // it refused.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string body;
    bool accepted;
  };
  // The enclosing object adds a level: 500 becomes 501, still within the limit of 512.
  const std::vector<Case> cases = {
      {R"({"result": {"alive": true, "reason": "ok"}, "extra": )" + nested(500) + "}", true},
      {R"({"result": {"alive": true, "reason": "ok"}, "extra": )" + nested(100000) + "}", false},
      {R"({"error": )" + nested(100000) + "}", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeLivenessResponse(c.body);
    EXPECT_EQ(r.has_value(), c.accepted) << c.body.substr(0, 60);
    if (c.accepted) {
      EXPECT_TRUE(r->alive);
      EXPECT_EQ(r->reason, "ok");
    } else {
      // The byte position in the message is not pinned, only the text on either side of it.
      EXPECT_TRUE(r.error().message().starts_with("cannot decode liveness reply: parse error at byte "))
          << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with(": nesting deeper than 512 levels")) << r.error().message();
    }
  }
}

TEST(SplitLivenessURLTest, Table) {
  // User info, query and fragment are dropped, the port stays, and the path comes back decoded:
  // "%20" is a space.
  auto ok = splitLivenessURL("https://user:pw@host.example:8443/rpc/a%20b?x=1#f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->base, "https://host.example:8443");
  EXPECT_EQ(ok->path, "/rpc/a b");
  for (std::string bad : {"https://host.example", "/just/a/path", "host:80/x", "https:///x"}) {
    auto r = splitLivenessURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "must be an absolute URL with a path") << bad;
  }
  // A bad escape gets its own message, which quotes the URL and the escape at fault.
  auto esc = splitLivenessURL("http://h/%zz");
  ASSERT_FALSE(esc);
  EXPECT_EQ(esc.error().message(), "parse \"http://h/%zz\": invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace sentrel
