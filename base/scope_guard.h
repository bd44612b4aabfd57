// A guard that runs one clean-up action when the scope it lives in ends, on every way out (return,
// early return, exception), unless dismissed first.
//
//   base::ScopeGuard remove_tmp([&] { ::unlink(tmp.c_str()); });
//   RETURN_IF_ERROR(Write(tmp));            // the guard removes tmp
//   RETURN_IF_ERROR(Rename(tmp, final));    // ... and here
//   remove_tmp.Dismiss();                   // tmp is now the final file: keep it
//
// One action tied to one scope is a ScopeGuard. Removals that outlive a scope and must also run when a
// signal interrupts the run, in reverse order, with failures reported as warnings, are registered with
// base::Cleanups (cleanup.h) instead.
#pragma once

#include <type_traits>
#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F action) : action_(std::move(action)) {}
  ScopeGuard(ScopeGuard&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : action_(std::move(other.action_)), active_(std::exchange(other.active_, false)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;
  ~ScopeGuard() {
    if (active_) action_();
  }

  /// The action will not run.
  void Dismiss() { active_ = false; }

 private:
  F action_;
  bool active_ = true;
};

}  // namespace base
