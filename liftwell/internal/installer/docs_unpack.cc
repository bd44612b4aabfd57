/*
 * Runs the source and then the extraction on one worker thread, which is joined before its result
 * is used. The worker publishes zip_ under mu_, so Zip can return while extraction goes on; work_
 * and unpacked_ have no lock and rely on the join. Two stop sources let Cancel end the extraction
 * without stopping the source.
 */
#include "liftwell/internal/installer/docs_unpack.h"

#include <cerrno>
#include <sys/stat.h>
#include <utility>

#include "base/files.h"
#include "base/interrupt.h"
#include "liftwell/internal/installer/docs.h"

namespace installer {

DocsUnpack::DocsUnpack(Source source, bool temporary, std::string install_dir, std::stop_token outer)
    : source_(std::move(source)),
      temporary_(temporary),
      install_dir_(std::move(install_dir)),
      on_outer_stop_(outer, [this] {
        // An outer token that is already stopped runs this inside the constructor, so both stop
        // sources must be declared before on_outer_stop_.
        source_stop_.request_stop();
        unpack_stop_.request_stop();
      }) {
  thread_ = std::thread([this] { unpack(); });
}

DocsUnpack::~DocsUnpack() {
  source_stop_.request_stop();
  unpack_stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  removeWork();
  if (temporary_ && zip_) (void)base::RemoveAll(*zip_);
}

void DocsUnpack::unpack() {
  errors::Result<std::string> zip = source_(source_stop_.get_token());
  {
    std::lock_guard lock(mu_);
    // Written once and not changed again, which lets Zip return a reference that outlives its
    // lock.
    zip_ = std::move(zip);
    zip_known_ = true;
  }
  zip_known_cv_.notify_all();
  if (!zip_) return;
  // Returning here leaves unpacked_ at its initial failure, so Install takes the branch that
  // unpacks again.
  if (unpack_stop_.stop_requested()) return;
  auto work = MakeWorkDir(install_dir_.empty() ? std::string_view(".") : std::string_view(install_dir_),
                          kDocsWorkPrefix);
  if (!work) {
    unpacked_ = errors::Fail(work.error());
    return;
  }
  work_ = std::move(*work);
  const std::string fresh = work_->path + "/docs";
  if (::mkdir(fresh.c_str(), 0755) != 0) {
    unpacked_ = errors::Fail(errors::PathError("mkdir", fresh, errno));
    return;
  }
  unpacked_ = extractZip(*zip_, fresh, unpack_stop_.get_token());
}

const errors::Result<std::string>& DocsUnpack::Zip() {
  std::unique_lock lock(mu_);
  zip_known_cv_.wait(lock, [this] { return zip_known_; });
  return zip_;
}

void DocsUnpack::removeWork() {
  if (work_) (void)base::RemoveAll(work_->path);
  work_.reset();
}

bool DocsUnpack::Cancel() {
  if (cancelled_) return false;
  unpack_stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  removeWork();
  cancelled_ = true;
  return true;
}

errors::Status DocsUnpack::Install(std::string_view version) {
  if (thread_.joinable()) thread_.join();
  if (!zip_) return errors::Fail(zip_.error());
  if (cancelled_ || !unpacked_) {
    // Cancel stops only unpack_stop_, so a stopped source_stop_ here means an outer stop, not a
    // cancel.
    if (source_stop_.stop_requested()) return errors::Fail(base::ErrInterrupted());
    // Unpacked again, alone, as if nothing had been tried ahead.
    removeWork();
    return InstallDocs(*zip_, install_dir_, version);
  }
  auto target = PrepareDocsTarget(install_dir_, version);
  if (!target) {
    removeWork();
    return errors::Fail(target.error());
  }
  // PlaceDocs removes the private directory in every case; it stays locked until then.
  const WorkDir work = std::move(*work_);
  // Emptied so that the destructor's removeWork skips a directory PlaceDocs has already dealt
  // with.
  work_.reset();
  return PlaceDocs(work.path + "/docs", work.path, *target);
}

}  // namespace installer
