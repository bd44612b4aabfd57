/*
 * Serves scripted replies on top of HttpServer. Handle runs on the server's connection threads,
 * where it records the request and copies an answer under mu_. It sends with the lock released, so
 * a delayed or held reply does not block other calls or a test reading the requests.
 */
#include "tests/support/rpc_standin.h"

#include <nlohmann/json.hpp>

namespace testsupport {

RpcAnswer RpcAnswer::Alive() { return {.body = R"({"result":{"alive":true,"reason":""}})"}; }

RpcAnswer RpcAnswer::NotAlive(const std::string& reason) {
  return {.body = nlohmann::json{{"result", {{"alive", false}, {"reason", reason}}}}.dump()};
}

RpcAnswer RpcAnswer::ErrorObject(int code, const std::string& message) {
  return {.body = nlohmann::json{{"error", {{"code", code}, {"message", message}}}, {"result", nullptr}}.dump()};
}

RpcAnswer RpcAnswer::Status(int status) {
  return {.status = status, .content_type = "text/plain", .body = "status " + std::to_string(status) + "\n"};
}

errors::Result<std::unique_ptr<RpcStandin>> RpcStandin::Start(Options options) {
  std::unique_ptr<RpcStandin> standin(new RpcStandin());
  // The handler keeps this raw pointer, which stays valid because returning standin moves only the
  // owner, not the object.
  RpcStandin* self = standin.get();
  standin->server_ = TRY(HttpServer::Start({.tls = options.tls},
                                           [self](const HttpRequest& req, ResponseWriter& w) { self->Handle(req, w); }));
  return standin;
}

void RpcStandin::Script(std::vector<RpcAnswer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.assign(answers.begin(), answers.end());
}

std::vector<HttpRequest> RpcStandin::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t RpcStandin::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void RpcStandin::Handle(const HttpRequest& req, ResponseWriter& w) {
  RpcAnswer answer = RpcAnswer::Alive();
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    if (!script_.empty()) {
      answer = script_.front();
      // The last answer stays in place, so a script of A, B answers A, B, B.
      if (script_.size() > 1) script_.pop_front();
    }
  }
  if (answer.delay.count() > 0 && !w.Pause(answer.delay)) return;
  if (!answer.content_length && !answer.hold) {
    w.Reply(answer.status, {{"Content-Type", answer.content_type}}, answer.body);
    return;
  }
  Headers head = {{"Content-Type", answer.content_type}};
  // A content_length of 100 with a 20-byte body gives a reply that is cut short, after which the
  // server ends the connection.
  const int64_t length = answer.content_length.value_or(static_cast<int64_t>(answer.body.size()));
  if (length >= 0) head.emplace_back("Content-Length", std::to_string(length));
  if (!w.WriteHead(answer.status, head) || !w.Write(answer.body)) return;
  if (answer.hold) w.WaitForClose();
}

}  // namespace testsupport
