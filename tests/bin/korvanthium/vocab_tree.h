#pragma once
// The vocabulary tree that loop detection verifies, where the locked build ships it in the build's
// engines folder; whole generations from the shell need it.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "bin/korvanthium/run_program.h"

namespace tz::testing {

inline void ensure_vocab_tree(const std::string& engines) {
  const std::filesystem::path tree =
      std::filesystem::path(engines) /
      "linux/colmap/lib/colmap/vocab_tree_faiss_flickr100K_words256K.bin";
  if (std::filesystem::exists(tree)) return;
  // Made beside it and renamed into place: test processes running at once never see a partial
  // file.
  std::filesystem::create_directories(tree.parent_path());
  const std::filesystem::path part = tree.string() + "." + std::to_string(getpid()) + ".part";
  auto made =
      run_program(engines + "/linux/colmap/bin/colmap", {"stand_in_vocab_tree", part.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  std::filesystem::rename(part, tree);
}

}  // namespace tz::testing
