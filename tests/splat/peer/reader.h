#pragma once
// PlayCanvas' splat-transform as an independent reader of the PLY files we write (installed into
// the build folder by tests/splat/peer/install-splat-transform; tests skip without it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files/fs.h"
#include "core/process/process.h"

namespace tz::testing::peer {

struct PeerSummary {
  uint64_t rows = 0;
  int sh_degree = -1;
};

inline std::filesystem::path peer_cli() {
  return std::filesystem::path(TZ_BINARY_DIR) / "peers" / "node_modules" / "@playcanvas" /
         "splat-transform" / "bin" / "cli.mjs";
}

inline bool peer_installed() {
  return std::filesystem::exists(peer_cli()) && fs::find_program("node").has_value();
}

inline constexpr const char* kPeerMissing =
    "splat-transform is not installed: run tests/splat/peer/install-splat-transform "
    "TZ_BINARY_DIR";

// Runs `splat-transform -q FILE null -m` and reads the row count and the f_rest columns of its
// summary table.
inline PeerSummary peer_read(const std::filesystem::path& ply) {
  auto node = fs::find_program("node");
  EXPECT_TRUE(node);
  if (!node) return {};
  process::ProcessManager pm;
  process::ProcessSpec spec;
  spec.program = *node;
  spec.args = {peer_cli().string(), "-q", ply.string(), "null", "-m"};
  spec.timeout = std::chrono::milliseconds(120000);
  auto out = pm.run(std::move(spec));
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  if (!out) return {};
  EXPECT_TRUE(out->success) << out->failure_detail();
  PeerSummary s;
  const std::string& text = out->stdout_text;
  const std::string count_label = "**Row Count:** ";
  if (size_t at = text.find(count_label); at != std::string::npos)
    s.rows = std::strtoull(text.c_str() + at + count_label.size(), nullptr, 10);
  int rest = 0;
  for (size_t at = text.find("| f_rest_"); at != std::string::npos;
       at = text.find("| f_rest_", at + 1))
    ++rest;
  s.sh_degree = rest == 0 ? 0 : rest == 9 ? 1 : rest == 24 ? 2 : rest == 45 ? 3 : -1;
  return s;
}

}  // namespace tz::testing::peer
