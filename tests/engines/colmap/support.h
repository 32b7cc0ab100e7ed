#pragma once
// Test support for the COLMAP driver: a temporary COLMAP engine folder whose bin/colmap is the
// stand-in engine (with its vocabulary tree and a mode file), a recorded argv log, and a working
// folder with images and a database path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "core/records/json.h"
#include "engines/fixture.h"

namespace tz::engines::testing {

namespace stdfs = std::filesystem;

class ColmapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "tz-colmap-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    engine = root / "engine";
    colmap = engine / "bin" / "colmap";
    stdfs::create_directories(colmap.parent_path());
    stdfs::create_symlink(stdfs::path(TZ_BINARY_DIR) / "tools" / "engines" / "bin" / "colmap",
                          colmap);
    work = root / "work";
    images = work / "images";
    database = work / "database.db";
    log = work / "colmap.log";
    argv_log = root / "argv.jsonl";
    stdfs::create_directories(images);
    ::setenv("TZ_STANDIN_COLMAP_ARGV_LOG", argv_log.c_str(), 1);
    ::unsetenv("TZ_STANDIN_COLMAP_MODE");
  }
  void TearDown() override {
    ::unsetenv("TZ_STANDIN_COLMAP_ARGV_LOG");
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }

  // The stand-in's mode, read beside the link at every start; the shared executable is left as
  // the build made it.
  void set_mode(const std::string& mode) {
    write_text(stdfs::path(colmap.string() + ".mode"), mode);
  }
  void install_vocab_tree() {
    process::ProcessManager pm;
    process::ProcessSpec spec;
    spec.program = colmap;
    spec.args = {"stand_in_vocab_tree",
                 (engine / "lib/colmap/vocab_tree_faiss_flickr100K_words256K.bin").string()};
    auto out = pm.run(spec);
    ASSERT_TRUE(out && out->success);
    stdfs::remove(argv_log);
  }
  stdfs::path vocab_file() const {
    return engine / "lib/colmap/vocab_tree_faiss_flickr100K_words256K.bin";
  }
  void add_images(int n, const std::string& prefix = "frame_") {
    for (int i = 1; i <= n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%04d.jpg", prefix.c_str(), i);
      write_text(images / name, "not really a jpeg");
    }
  }
  // The argv lists of every run, help probes left out.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(argv_log);
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (!v) continue;
      std::vector<std::string> argv;
      for (const auto& a : v->find("argv")->items()) argv.push_back(a.as_string());
      if (argv.size() == 2 && argv[1] == "-h") continue;
      out.push_back(std::move(argv));
    }
    return out;
  }

  stdfs::path root, engine, colmap, work, images, database, log, argv_log;
  process::ProcessManager manager;
};

}  // namespace tz::engines::testing
