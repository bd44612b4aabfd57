// The removal of a directory that is no longer needed, started early on a thread of its own (the
// extraction directory, once its tree is installed, goes while the documentation is handled) and
// waited for where the run's removals happen.
//
//   auto removal = std::make_shared<installer::EarlyRemoval>(extracted_dir);
//   cleanups.Add(extracted_dir, [removal] { return removal->Finish(); });   // waits, or removes now
//   ...
//   removal->Start();                                                        // tree installed
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "errors/error.h"

namespace installer {

class EarlyRemoval {
 public:
  explicit EarlyRemoval(std::string path) : path_(std::move(path)) {}
  /// Waits for a started removal; one never started is not done here.
  ~EarlyRemoval();
  EarlyRemoval(const EarlyRemoval&) = delete;
  EarlyRemoval& operator=(const EarlyRemoval&) = delete;

  /// Starts removing the directory on a thread of its own, once.
  void Start();

  /// Waits for the started removal, or removes the directory now when it was never started, and
  /// returns the removal's result.
  errors::Status Finish();

 private:
  std::string path_;
  std::thread thread_;
  errors::Status status_;
  bool done_ = false;
};

}  // namespace installer
