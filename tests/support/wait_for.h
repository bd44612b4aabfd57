// Waiting in a test for a state it can observe (a file appears, a server saw a request, a process
// ended) instead of sleeping for a while and hoping.
//
//   ASSERT_TRUE(testsupport::WaitFor([&] { return cdn->Hits("/slow") > 0; })) << "the download never started";
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

/// Asks `done` again and again, `every` apart, until it answers true (true) or `limit` has passed
/// (false, after a last question). The limit only keeps a broken build from hanging the suite: a test
/// asserts on the state it waited for, never on how long the wait took.
template <class Predicate>
bool WaitFor(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
             std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testsupport
