// The liveness self-check: after a start-up grace, ask the host now and then whether the service session
// this sidecar fronts should still run, and end the program when it should not (or when the host cannot be
// asked three times in a row). A host without the method (404) is tolerated for ever.
//
// The loop is plain blocking code on a thread of its own: the RPC client waits on the network, and the
// stop token stands for the shutdown context.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "errors/error.h"
#include "rpc/rpc.h"
#include "slogger/slogger.h"

namespace sentrel {

/// What the liveness task reads of the configuration.
struct livenessConfig {
  std::string livenessURL;
  std::string livenessID;
  int64_t livenessIntervalMinutes = 5;
  bool livenessVerifySSL = true;
};

/// Waits for `d`; true when the context ended first.
using livenessSleep = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;

inline constexpr std::chrono::minutes kLivenessGrace{15};
inline constexpr std::chrono::seconds kLivenessCallTimeout{30};
inline constexpr int kLivenessStrikes = 3;
/// The least wait between polls: an interval of 0 minutes or less means "as often as allowed", and a
/// poll that follows the last without a pause would keep a core of the host busy.
inline constexpr std::chrono::seconds kLivenessLeastInterval{1};
inline constexpr const char* kLivenessService = "voruziviri";

/// The timer-based wait: false when `d` passed, true when the token fired first (or at once for d <= 0
/// if it has already fired).
bool realLivenessSleep(std::stop_token stop, std::chrono::nanoseconds d);

struct splitURL {
  std::string base;  // scheme://host[:port]
  std::string path;  // decoded
};
/// Splits an absolute URL with a path into base and path.
errors::Result<splitURL> splitLivenessURL(const std::string& url);

/// The options of the polls' client: certificate check as asked, 30 s per call.
rpc::ClientOptions livenessClientOptions(bool verify);

struct livenessResult {
  bool alive = false;
  std::string reason;
};
/// The decoding of a reply body: {"result":{"alive":bool,"reason":string}} or {"error":{...}} (an error).
errors::Result<livenessResult> DecodeLivenessResponse(const std::string& body);

/// One poll: the RPC call, the decoding, the "error" object.
errors::Result<livenessResult> checkLiveness(std::stop_token stop, const rpc::Client& client, const std::string& path,
                                             const std::string& id);

/// True when the error carries the HTTP status 404.
bool isNotFound(const errors::Error& err);

/// The task. Returns when disabled, when `stop` fires during a wait, or after calling `shutdown`.
void runLivenessLoop(std::stop_token stop, const slogger::Logger& log,
                     const std::function<std::string(const std::string&)>& getenv, const livenessSleep& sleep,
                     const std::function<void()>& shutdown, const livenessConfig& cfg);

}  // namespace sentrel
