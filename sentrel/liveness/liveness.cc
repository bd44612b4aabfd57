/*
 * Asks a host over RPC whether a service session should still run, and calls a shutdown callback
 * when the answer is no or polls keep failing. runLivenessLoop checks its settings, splits the
 * URL, builds one client and waits out the grace before the first poll. Each round goes through
 * checkLiveness, which makes the call and passes the body to DecodeLivenessResponse. Failures of
 * either step come back as error results, and the loop alone decides which of them count as
 * strikes.
 */
#include "sentrel/liveness/liveness.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_depth.h"
#include "rpc/url.h"

namespace sentrel {
namespace {

// A JSON object's member, matched without regard to case when no exact match exists.
const nlohmann::json* Member(const nlohmann::json& obj, const std::string& name) {
  // The exact name wins: with both "Error" and "error" present, a lookup of "error" never reaches
  // the scan below.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // The sizes must be compared first, because this form of std::equal reads as many characters
    // from `name` as `k` has.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &*it;
    }
  }
  return nullptr;
}

errors::Error DecodeError(const std::string& what) { return errors::New("cannot decode liveness reply: {}", what); }

}  // namespace

// Absent and null members are treated alike and leave the defaults, while a member of the wrong
// type fails the decoding. "error" is examined before "result", so a reply carrying both is an
// error.
errors::Result<livenessResult> DecodeLivenessResponse(const std::string& body) {
  // The reply comes from the network: a document nested deeper than any real reply would overflow
  // the stack when the parsed value is destroyed.
  if (auto depth = base::CheckJSONDepth(body); !depth) return errors::Fail(depth.error(), "cannot decode liveness reply");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(DecodeError(e.what()));
  }
  if (!doc.is_object()) return errors::Fail(DecodeError("reply is not a JSON object"));
  if (const auto* err = Member(doc, "error"); err != nullptr && !err->is_null()) {
    if (!err->is_object()) return errors::Fail(DecodeError("\"error\" is not an object"));
    std::string message;
    if (const auto* m = Member(*err, "message"); m != nullptr && !m->is_null()) {
      if (!m->is_string()) return errors::Fail(DecodeError("\"error.message\" is not a string"));
      message = m->get<std::string>();
    }
    // The code is only checked for its type; its value does not reach the returned error.
    if (const auto* c = Member(*err, "code"); c != nullptr && !c->is_null() && !c->is_number_integer()) {
      return errors::Fail(DecodeError("\"error.code\" is not an integer"));
    }
    return errors::Failf("service_session_status returned an error: {}", message);
  }
  livenessResult out;
  const auto* result = Member(doc, "result");
  // `out` still has alive == false here, so a reply of {} reads as "should not run", and the loop
  // shuts down on it without counting strikes.
  if (result == nullptr || result->is_null()) return out;
  if (!result->is_object()) return errors::Fail(DecodeError("\"result\" is not an object"));
  if (const auto* a = Member(*result, "alive"); a != nullptr && !a->is_null()) {
    if (!a->is_boolean()) return errors::Fail(DecodeError("\"result.alive\" is not a boolean"));
    out.alive = a->get<bool>();
  }
  if (const auto* r = Member(*result, "reason"); r != nullptr && !r->is_null()) {
    if (!r->is_string()) return errors::Fail(DecodeError("\"result.reason\" is not a string"));
    out.reason = r->get<std::string>();
  }
  return out;
}

namespace {

// The wait between polls; absurdly large settings saturate instead of overflowing, and 0 or less
// gives the least wait.
std::chrono::nanoseconds IntervalOf(int64_t minutes) {
  // This comes to 153722867 minutes, the most whole minutes that still fit when the return
  // converts them to 64-bit nanoseconds.
  constexpr int64_t kMaxMinutes = std::chrono::nanoseconds::max().count() / 60'000'000'000;
  if (minutes <= 0) return kLivenessLeastInterval;
  return std::chrono::minutes(std::min(minutes, kMaxMinutes));
}

}  // namespace

// Nothing notifies the condition variable, so only the token or the timeout ends the wait. The
// predicate is always false, which leaves the result to stop_requested(): a stop that arrives just
// as the time runs out still gives true.
bool realLivenessSleep(std::stop_token stop, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // Returns early only when the token fires; spurious wake-ups are absorbed by the predicate.
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

errors::Result<splitURL> splitLivenessURL(const std::string& url) {
  // Reading the bytes as unsigned lets those from 0x80 up pass; as negative signed chars they
  // would fall below 0x20 and be refused.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return errors::Failf("parse \"{}\": net/url: invalid control character in URL", url);
  }
  auto parts = rpc::ParseURL(url);
  if (!parts) return errors::Fail(parts.error(), "parse \"{}\"", url);
  auto path = rpc::Unescape(parts->path);
  if (!path) return errors::Fail(path.error(), "parse \"{}\"", url);
  if (parts->scheme.empty() || parts->authority.empty() || path->empty()) {
    return errors::Failf("must be an absolute URL with a path");
  }
  return splitURL{parts->scheme + "://" + parts->authority, *path};
}

rpc::ClientOptions livenessClientOptions(bool verify) {
  return rpc::ClientOptions{verify, kLivenessCallTimeout};
}

errors::Result<livenessResult> checkLiveness(std::stop_token stop, const rpc::Client& client, const std::string& path,
                                             const std::string& id) {
  // A failed call returns from here through TRY with its error, which is where isNotFound later
  // looks for the status.
  std::string body = TRY(client.CallKw(std::move(stop), path, {{"service", kLivenessService}, {"session_id", id}}));
  return DecodeLivenessResponse(body);
}

bool isNotFound(const errors::Error& err) { return rpc::StatusCode(err) == 404; }

// Blocks the calling thread until it is done. A stop seen during a wait returns without calling
// `shutdown`; that callback is called at most once, just before returning.
void runLivenessLoop(std::stop_token stop, const slogger::Logger& log,
                     const std::function<std::string(const std::string&)>& getenv, const livenessSleep& sleep,
                     const std::function<void()>& shutdown, const livenessConfig& cfg) {
  if (cfg.livenessURL.empty()) return;
  if (cfg.livenessID.empty()) {
    log.Warn("liveness check disabled: --liveness-url given without --liveness-id");
    return;
  }
  // Both variables must be set, but only the cookie's value is used; the address is merely tested
  // for being non-empty.
  const std::string cookie = getenv("KV_SESSION_RPC_COOKIE");
  if (cookie.empty() || getenv("KV_SERVER_ADDRESS").empty()) {
    log.Warn("liveness check disabled: KV_SESSION_RPC_COOKIE or KV_SERVER_ADDRESS not set");
    return;
  }
  auto split = splitLivenessURL(cfg.livenessURL);
  if (!split) {
    log.Warn("liveness check disabled: could not parse --liveness-url", "url", cfg.livenessURL, "error", split.error());
    return;
  }
  rpc::Client client = rpc::NewClientWithHTTPClient(livenessClientOptions(cfg.livenessVerifySSL), split->base, cookie);
  log.Info("liveness check enabled", "url", cfg.livenessURL, "interval-minutes", cfg.livenessIntervalMinutes, "grace",
           std::chrono::nanoseconds(kLivenessGrace));
  if (cfg.livenessIntervalMinutes <= 0) {
    log.Warn("liveness interval of 0 minutes or less: polling once a second", "interval-minutes",
             cfg.livenessIntervalMinutes);
  }
  if (sleep(stop, kLivenessGrace)) return;

  // Only a reply with alive == true resets the count. A 404 neither adds to it nor clears it, so
  // failure, failure, 404, failure still reaches 3.
  int strikes = 0;
  bool not_found_logged = false;
  for (;;) {
    auto result = checkLiveness(stop, client, split->path, cfg.livenessID);
    if (result && result->alive) {
      strikes = 0;
    } else if (result) {
      log.Info("forgewell reports this service session should no longer be running; shutting down", "reason",
               result->reason);
      shutdown();
      return;
    } else if (isNotFound(result.error())) {
      if (!not_found_logged) {
        log.Info("liveness endpoint not found on this Forgewell; ignoring until it upgrades", "error", result.error());
        not_found_logged = true;
      }
    } else {
      ++strikes;
      log.Warn("liveness check failed", "error", result.error(), "strikes", strikes, "threshold", kLivenessStrikes);
      if (strikes >= kLivenessStrikes) {
        log.Warn("liveness check failed too many times in a row; shutting down");
        shutdown();
        return;
      }
    }
    // At the default of 5 minutes, a third straight failure comes at least 10 minutes after the
    // first, since two waits lie between them.
    if (sleep(stop, IntervalOf(cfg.livenessIntervalMinutes))) return;
  }
}

}  // namespace sentrel
