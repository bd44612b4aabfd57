// Removals registered as temporary objects appear, run last-registered-first on every way out.
//
//   base::Cleanups cleanups;                         // runs what is registered when destroyed
//   cleanups.Add("temporary file", [p] { return base::RemoveAll(p); });
//
// A failed removal never fails the run. It goes to the warning callback, with the name it was
// registered under, when the list has one; a removal that reports its own failure needs none (the
// lumicore upgrade's removals log theirs, each under its own message, and give the list no callback).
//
// Cleanups is the run-wide list: removals registered as a command goes along, run together when the
// command ends. A signal ends it the same way: the step in progress stops, the command returns and its
// list runs, and only then does the process die by the signal. A single action tied to one scope, with
// nothing to report, is a base::ScopeGuard (scope_guard.h); both exist because a list needs names and
// warnings and can be run early, where a guard needs neither.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace base {

class Cleanups {
 public:
  using Removal = std::function<errors::Status()>;
  using WarningFn = std::function<void(const std::string& what, const errors::Error& err)>;

  explicit Cleanups(WarningFn warn = {}) : warn_(std::move(warn)) {}
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { RunAll(); }

  /// Registers a removal; `what` names it for the warning ("Failed to clean up temporary file").
  void Add(std::string what, Removal removal) { items_.push_back({std::move(what), std::move(removal)}); }

  /// Runs every registered removal, last first, and forgets them.
  void RunAll();

 private:
  struct Item {
    std::string what;
    Removal removal;
  };
  WarningFn warn_;
  std::vector<Item> items_;
};

}  // namespace base
