// A store with a bundled copy, a CDN stand-in over HTTPS that publishes packages, and a way to run the
// built liftwell's vexla-assistant commands against both.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "liftwell/internal/assistant/test_util.h"
#include "tests/support/interactive.h"
#include "tests/liftwell/run_binary.h"
#include "tests/support/cdn_standin.h"

namespace assistant_cmd_test {

using testing_support::RunResult;

/// One published package on the stand-in.
struct Published {
  std::string url;
  std::string sha256;
  std::string entryJSON;  // {"version":...,"url":...,"sha256":...,"promotedAt":...}
};

class AssistantCommandTest : public ::testing::Test {
 protected:
  void SetUp() override;

  /// Writes a package zip for (version, protocol) under the stand-in's root.
  Published Publish(const std::string& version, const std::string& protocol,
                    const std::string& promotedAt = "2026-11-02T10:00:00Z");
  /// Serves `body` at the path (e.g. "/vexla-ai/manifest.json").
  void Serve(const std::string& path, const std::string& body);
  /// Writes a complete slot under versions/.
  void AddSlot(const std::string& name, const std::string& version, const std::string& protocol);
  void WriteSelections(const std::string& json);
  std::string Selections() const;

  /// liftwell vexla-assistant <args> --install-dir <store>, with the CDN environment.
  RunResult Run(std::vector<std::string> args, const std::string& input = "");
  std::vector<std::string> Argv(std::vector<std::string> args) const;
  std::vector<std::string> Env() const;

  /// Names in the private temporary directory the runs use (downloads land there).
  std::vector<std::string> TempEntries() const;
  std::string Slot(const std::string& name) const { return installDir + "/versions/" + name; }

  assistant::testing::ScratchDir scratch;
  std::string installDir;
  std::string tmpDir;
  std::string cdnRoot;
  std::unique_ptr<testsupport::CdnStandin> cdn;
};

/// The line after a successful install or select: who runs the selected version, and when.
inline constexpr const char* kRunsLine =
    "New Kelvane Pro sessions use it, except where users can install their own copy and theirs is as new or "
    "newer; running sessions keep their current version until they restart.\n";

}  // namespace assistant_cmd_test
