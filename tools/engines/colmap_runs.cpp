/*
 * Imitates several COLMAP commands without looking at pixels: features, matches, rankings and
 * poses are computed from image ids, sizes and list positions, so equal input gives equal results.
 * The SQLite database links the steps: feature_extractor writes cameras, images and keypoints,
 * matcher turns the stored images into pairs, and mapper builds a model from cameras, images and
 * keypoints without consulting the matches. Extraction, matching, retrieval and mapping each start
 * with run_failures, so a requested crash, error or hang comes before they open a file. Further
 * modes then bend single results, and every command returns its process exit code, with fail
 * supplying 1.
 */
#include "colmap_runs.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <sqlite3.h>

#include "core/records/json.h"
#include "engines/colmap/lock.h"
#include "image/codecs/header.h"
#include "sfm/database/sqlite.h"
#include "sfm/model/colmap_model.h"

namespace standin_colmap {

namespace {

namespace stdfs = std::filesystem;
using tz::sfm::ColmapCamera;
using tz::sfm::Model;
using tz::sfm::ModelImage;
using tz::sfm::Observation;
using tz::sfm::Point;
using tz::sfm::TrackElement;

// Multiplier that packs two image ids into one 64-bit key in pair_id. The packing can be undone
// only while ids stay below it.
constexpr int64_t kPairBase = 2147483647;
// Keypoints stored per image. It also caps the rows of a pair in add_pair, so a match index never
// runs past the stored keypoints; raising one without the other would break that.
constexpr int kKeypoints = 24;

}  // namespace

// The first occurrence of a repeated option wins. An option standing last has no value after it
// and yields the fallback, just like an absent one.
std::string value_of(const Args& args, const std::string& name, std::string fallback) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return fallback;
}

int fail(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

// Returns only when none of these modes applies to the subcommand. The others end the process by
// signal or std::exit, which skips the destructors of the caller's locals, so callers run it
// before they open the database.
void run_failures(const standin::Modes& m, const std::string& sub) {
  if (m.applies("crash", sub)) {
    std::cout << "*** Aborted at 1700000000 (unix time) try \"date -d @1700000000\"\n";
    // A signal death does not flush streams, so without this the abort line could be lost when
    // stdout is a pipe. Restoring the default action next makes the parent see a death by SIGSEGV,
    // not an exit code.
    std::cout.flush();
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (m.applies("locked-db", sub)) {
    std::cerr
        << "E20260801 12:00:00.000000 4242 database.cc:50] SQLite error: database is locked\n";
    std::exit(1);
  }
  if (m.applies("fail-run", sub)) {
    std::cerr << "stand-in colmap: " << sub << " failed on request\n";
    std::exit(1);
  }
  if (m.applies("hang-run", sub)) standin::hang_forever();
}

namespace {

// A missing file gives the same empty list as an empty one. A caller that must tell them apart
// checks the path first, as mapper does for the constant camera list.
std::vector<std::string> read_lines(const stdfs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // The carriage return goes before the emptiness test, so a blank line of a CRLF file is
    // dropped too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Copies the raw elements in host byte order, which is how the database blobs are laid out; T must
// be trivially copyable. 24 keypoints of 6 floats become 576 bytes.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// A database that does not exist is created, so a wrong path tends to surface later, for example
// as mapper's failed query on the images table. A lock held by another process is waited for up to
// two seconds.
tz::Result<tz::sqlite::Database> open_db(const std::string& path) {
  tz::sqlite::OpenOptions o;
  o.mode = tz::sqlite::OpenOptions::Mode::ReadWrite;
  o.create = true;
  o.uri = false;
  o.busy_timeout_ms = 2000;
  return tz::sqlite::Database::open(path, o);
}

// Both feature_extractor and matcher execute this on every run, so each statement has to tolerate
// an existing table. The unique image name makes a second insertion of the same image an error,
// which ends the extraction.
constexpr const char* kSchemaText = R"(
CREATE TABLE IF NOT EXISTS cameras(camera_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  model INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, params BLOB,
  prior_focal_length INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS images(image_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  name TEXT NOT NULL UNIQUE, camera_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS keypoints(image_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL,
  cols INTEGER NOT NULL, data BLOB);
CREATE TABLE IF NOT EXISTS descriptors(image_id INTEGER PRIMARY KEY NOT NULL,
  rows INTEGER NOT NULL, cols INTEGER NOT NULL, data BLOB);
CREATE TABLE IF NOT EXISTS matches(pair_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL,
  cols INTEGER NOT NULL, data BLOB);
CREATE TABLE IF NOT EXISTS two_view_geometries(pair_id INTEGER PRIMARY KEY NOT NULL,
  rows INTEGER NOT NULL, cols INTEGER NOT NULL, data BLOB, config INTEGER NOT NULL, F BLOB,
  E BLOB, H BLOB, qvec BLOB, tvec BLOB);
CREATE TABLE IF NOT EXISTS rigs(rig_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  ref_sensor_id INTEGER NOT NULL, ref_sensor_type INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS rig_sensors(rig_id INTEGER NOT NULL, sensor_id INTEGER NOT NULL,
  sensor_type INTEGER NOT NULL, sensor_from_rig BLOB);
CREATE TABLE IF NOT EXISTS frames(frame_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  rig_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS frame_data(frame_id INTEGER NOT NULL, data_id INTEGER NOT NULL,
  sensor_id INTEGER NOT NULL, sensor_type INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pose_priors(pose_prior_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  corr_data_id INTEGER NOT NULL, corr_sensor_id INTEGER NOT NULL,
  corr_sensor_type INTEGER NOT NULL, position BLOB, position_covariance BLOB,
  coordinate_system INTEGER NOT NULL);
)";

// An unknown model name falls back to 2, SIMPLE_RADIAL in COLMAP's numbering, which is also the
// extractor's default model.
int model_id_of(const std::string& name) {
  if (auto* info = tz::sfm::camera_model_by_name(name)) return info->id;
  return 2;
}

// Empty text gives an empty vector, which feature_extractor takes as the sign to derive parameters
// from the image size. An item that is not a number counts as 0.
std::vector<double> parse_params(const std::string& text) {
  std::vector<double> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::strtod(item.c_str(), nullptr));
  return out;
}

struct DbImage {
  int64_t id;
  std::string name;
  int64_t camera_id;
};

// The order by name is part of the contract: sequential overlap, retrieval candidates for
// matching, mapper's registration order and its initial pair all follow it. It is text order, so
// frame_10.png comes before frame_2.png.
tz::Result<std::vector<DbImage>> db_images(tz::sqlite::Database& db) {
  std::vector<DbImage> out;
  TZ_TRY(st, db.prepare("SELECT image_id,name,camera_id FROM images ORDER BY name"));
  while (true) {
    TZ_TRY(row, st.step());
    if (!row) break;
    TZ_TRY(id, st.get_i64(0));
    TZ_TRY(name, st.get_text(1));
    TZ_TRY(cam, st.get_i64(2));
    out.push_back({id, name, cam});
  }
  return out;
}

// The smaller id goes first, so both orders of a pair share one key. Ids 3 and 2 give 2 *
// 2147483647 + 3 = 4294967297.
int64_t pair_id(int64_t a, int64_t b) {
  if (a > b) std::swap(a, b);
  return a * kPairBase + b;
}

// A deterministic number of verified correspondences for a pair of images.
int64_t pair_rows(int64_t a, int64_t b) {
  // Gives 40 to 99 for positive ids: for 1 and 2, 33 % 60 + 40 = 73. add_pair caps this at
  // kKeypoints, so at 24 keypoints each pair stores 24 rows.
  return 40 + (a * 7 + b * 13) % 60;
}

// Stores the same correspondences as raw matches and as verified geometry; only the geometry row
// carries config, and its matrices stay null. The two inserts belong together, so matcher calls
// this inside its transaction.
tz::Status add_pair(tz::sqlite::Database& db, int64_t a, int64_t b, int64_t config) {
  // Each correspondence names a keypoint of both images, so there are never more than an image
  // has keypoints, and the row count is the number of index pairs the blob holds.
  const int64_t rows = std::min<int64_t>(pair_rows(std::min(a, b), std::max(a, b)), kKeypoints);
  std::vector<uint32_t> idx;
  // Keypoint k of one image matches keypoint k of the other, so swapping the images changes
  // nothing in the blob. 24 rows make 48 indices, or 192 bytes.
  for (int64_t k = 0; k < rows; ++k) {
    idx.push_back(static_cast<uint32_t>(k));
    idx.push_back(static_cast<uint32_t>(k));
  }
  const auto blob = bytes_of(idx);
  for (const char* table : {"matches", "two_view_geometries"}) {
    const bool geometry = std::strcmp(table, "two_view_geometries") == 0;
    // Replacing lets a pair be written again, by a second matcher run or because two queries name
    // each other, without a key conflict.
    TZ_TRY(st, db.prepare(std::string("INSERT OR REPLACE INTO ") + table +
                          (geometry ? "(pair_id,rows,cols,data,config) VALUES(?1,?2,2,?3,?4)"
                                    : "(pair_id,rows,cols,data) VALUES(?1,?2,2,?3)")));
    TZ_CHECK(st.bind(1, pair_id(a, b)));
    TZ_CHECK(st.bind(2, rows));
    TZ_CHECK(st.bind_blob(3, blob));
    if (geometry) TZ_CHECK(st.bind(4, config));
    TZ_CHECK(st.run());
  }
  return {};
}

std::string camera_text(const ColmapCamera& c) {
  return std::to_string(c.id) + " " + c.model;
}

// ---- binary helpers for rigs.bin / frames.bin --------------------------------------------------

template <class T>
void put(std::string& out, T v) {
  // Appends the value in host byte order. Callers spell out the type because it fixes the field
  // width in the file; a deduced type could silently shift every later field.
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

// Gives each camera a rig of its own and each image a frame of its own, so the frame pose is
// simply the image pose. A rig takes 16 bytes and a frame 84, after an 8-byte count: one camera
// and two images give files of 24 and 176 bytes. The folder must already exist, since opening a
// stream does not create it; mapper therefore writes the model first.
tz::Status write_rigs_and_frames(const stdfs::path& folder, const Model& model) {
  std::string rigs, frames;
  put<uint64_t>(rigs, model.cameras.size());
  for (const auto& c : model.cameras) {
    put<uint32_t>(rigs, c.id);  // rig id = camera id
    put<uint32_t>(rigs, 1);     // one sensor: the reference camera
    put<int32_t>(rigs, 0);      // CAMERA
    put<uint32_t>(rigs, c.id);
  }
  put<uint64_t>(frames, model.images.size());
  for (const auto& im : model.images) {
    put<uint32_t>(frames, im.id);
    put<uint32_t>(frames, im.camera_id);
    for (double q : im.qvec) put<double>(frames, q);
    for (double t : im.tvec) put<double>(frames, t);
    // The frame's single data entry: sensor type and sensor id, then the image id as data id. The
    // data id is 64 bits wide, unlike the 32-bit frame id above.
    put<uint32_t>(frames, 1);
    put<int32_t>(frames, 0);
    put<uint32_t>(frames, im.camera_id);
    put<uint64_t>(frames, im.id);
  }
  for (auto [name, data] : {std::pair{"rigs.bin", &rigs}, std::pair{"frames.bin", &frames}}) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(data->data(), static_cast<std::streamsize>(data->size()));
    if (!out) return tz::fail_message(std::string("cannot write ") + name);
  }
  return {};
}

const char* database_schema() {
  return kSchemaText;
}

// Appends one JSON object per line, without the program name. Nothing is logged when the variable
// is unset or empty, and a log that cannot be opened is ignored so that logging never changes the
// result of a run. A null real leaves that key out.
void log_argv(int argc, char** argv, const tz::json::Value* real) {
  const char* path = std::getenv("TZ_STANDIN_COLMAP_ARGV_LOG");
  if (!path || !*path) return;
  tz::json::Value list = tz::json::Value::array();
  for (int i = 1; i < argc; ++i) list.push_back(tz::json::Value(std::string(argv[i])));
  tz::json::Value record = tz::json::Value::object();
  record.set("argv", std::move(list));
  // With an error code, a working directory that has been deleted gives an empty path instead of
  // an exception.
  std::error_code ec;
  record.set("cwd", stdfs::current_path(ec).string());
  if (real) record.set("real", *real);
  const std::string line = record.dump() + "\n";
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

int write_vocab_tree(const Args& args) {
  if (args.size() != 1) return fail("usage: colmap stand_in_vocab_tree <path>");
  std::string data(790531, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(tz::engines::offline_vocabulary_byte(i));
  // The error is not examined: a bare file name has an empty parent, and a directory that really
  // could not be made shows up as a failed write below.
  std::error_code ec;
  stdfs::create_directories(stdfs::path(args[0]).parent_path(), ec);
  std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return out ? 0 : fail("cannot write the vocabulary tree");
}

// For each image it adds a camera and rig if needed, then the image, its frame, the frame's data
// link, keypoints and descriptors. All rows share one transaction, so a return before the commit
// leaves none of them behind. Only the image header is read, for the size.
int feature_extractor(const Args& args, const standin::Modes& m) {
  run_failures(m, "feature_extractor");
  const std::string database = value_of(args, "--database_path");
  const stdfs::path images = value_of(args, "--image_path");
  if (database.empty() || images.empty())
    return fail("--database_path and --image_path are required");
  std::vector<std::string> names;
  const std::string list = value_of(args, "--image_list_path");
  if (!list.empty()) {
    names = read_lines(list);
  } else {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(images, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) names.push_back(stdfs::relative(it->path(), images).string());
    // Directory iteration has no fixed order. Sorting keeps the image ids stable, and keypoints
    // and descriptors are computed from those ids. Names from a list file keep the order of the
    // list.
    std::sort(names.begin(), names.end());
  }
  auto db = open_db(database);
  if (!db) return fail("stand-in colmap: cannot open database: " + db.error().display());
  if (auto st = db->exec(kSchemaText); !st) return fail(st.error().display());
  std::set<std::string> skip;
  if (auto v = m.value("skip-features")) skip.insert(*v);
  const std::string existing = value_of(args, "--ImageReader.existing_camera_id");
  const std::string model = value_of(args, "--ImageReader.camera_model", "SIMPLE_RADIAL");
  const std::string params_text = value_of(args, "--ImageReader.camera_params");
  const bool single = value_of(args, "--ImageReader.single_camera", "0") == "1";
  // 0 means that no camera has been chosen yet; the database hands out ids from 1, so it cannot
  // clash with a real one.
  int64_t shared_camera = existing.empty() ? 0 : std::stoll(existing);
  auto tx = tz::sqlite::Transaction::begin(*db);
  if (!tx) return fail(tx.error().display());
  size_t index = 0;
  for (const auto& name : names) {
    ++index;
    std::cout << "Processed file [" << index << "/" << names.size() << "]\n";
    std::error_code exists_ec;
    // A listed name without a file gets no database row, yet it counts in the progress line and
    // does not fail the run.
    if (!stdfs::is_regular_file(images / name, exists_ec)) {
      std::cout << "  Skipping " << name << ": not a readable image\n";
      continue;
    }
    // These sizes stand when the header cannot be read, so such a file is still registered.
    uint32_t width = 640, height = 480;
    if (auto header = tz::image::read_header_file(images / name)) {
      width = header->displayed_width();
      height = header->displayed_height();
    }
    std::cout << "  Name:            " << name << "\n  Dimensions:      " << width << " x "
              << height << "\n";
    // With single_camera only the first image enters here, and later images reuse its camera along
    // with its size. Without it each image gets its own camera, unless an existing id is given, in
    // which case no camera row is added.
    if (shared_camera == 0 || !single) {
      if (!existing.empty()) {
        shared_camera = std::stoll(existing);
      } else {
        std::vector<double> params = parse_params(params_text);
        const int id = model_id_of(model);
        if (params.empty()) {
          const double f = 1.2 * std::max(width, height);
          // For 640 x 480 the focal length is 1.2 * 640 = 768, giving 768, 320, 240, 0. Ids 1 and
          // 4 need two focal lengths, and 4 also four distortion terms. Other models keep the
          // first layout, which mapper cuts or pads to their parameter count.
          params = {f, width / 2.0, height / 2.0, 0.0};
          if (id == 1 || id == 4) params = {f, f, width / 2.0, height / 2.0};
          if (id == 4) params.insert(params.end(), {0, 0, 0, 0});
        }
        auto st = db->prepare(
            "INSERT INTO cameras(model,width,height,params,prior_focal_length) "
            "VALUES(?1,?2,?3,?4,?5)");
        if (!st) return fail(st.error().display());
        (void)st->bind(1, int64_t{id});
        (void)st->bind(2, int64_t{width});
        (void)st->bind(3, int64_t{height});
        (void)st->bind_blob(4, bytes_of(params));
        (void)st->bind(5, int64_t{params_text.empty() ? 0 : 1});
        if (auto r = st->run(); !r) return fail(r.error().display());
        // Has to be read before the rig is inserted, because that insert replaces the connection's
        // last row id.
        shared_camera = sqlite3_last_insert_rowid(db->handle());
        auto rig = db->prepare("INSERT INTO rigs(ref_sensor_id,ref_sensor_type) VALUES(?1,0)");
        if (!rig) return fail(rig.error().display());
        (void)rig->bind(1, shared_camera);
        if (auto r = rig->run(); !r) return fail(r.error().display());
      }
    }
    auto st = db->prepare("INSERT INTO images(name,camera_id) VALUES(?1,?2)");
    if (!st) return fail(st.error().display());
    (void)st->bind_text(1, name);
    (void)st->bind(2, shared_camera);
    if (auto r = st->run(); !r) return fail("stand-in colmap: " + r.error().display());
    const int64_t image_id = sqlite3_last_insert_rowid(db->handle());
    // The rig is looked up by its reference camera because rig ids and camera ids come from
    // separate counters. The limit keeps it to one frame per image even if several rigs share the
    // camera.
    auto frame = db->prepare(
        "INSERT INTO frames(rig_id) SELECT rig_id FROM rigs WHERE ref_sensor_id=?1 LIMIT 1");
    if (!frame) return fail(frame.error().display());
    (void)frame->bind(1, shared_camera);
    (void)frame->run();
    const int64_t frame_id = sqlite3_last_insert_rowid(db->handle());
    auto data = db->prepare(
        "INSERT INTO frame_data(frame_id,data_id,sensor_id,sensor_type) VALUES(?1,?2,?3,0)");
    if (!data) return fail(data.error().display());
    (void)data->bind(1, frame_id);
    (void)data->bind(2, image_id);
    (void)data->bind(3, shared_camera);
    (void)data->run();
    // An image named by skip-features keeps its image and frame rows but has no keypoints, so
    // matcher still pairs it and mapper has to invent its observations.
    if (skip.contains(name)) continue;
    std::vector<float> kps;
    // Each row is x, y and a 2 x 2 shape matrix, here 1.5 times the identity. The remainders keep
    // points inside the image: k = 1 of image 1 at 640 x 480 lies at 48, 58.
    for (int k = 0; k < kKeypoints; ++k) {
      kps.insert(kps.end(),
                 {static_cast<float>((k * 37 + image_id * 11) % width),
                  static_cast<float>((k * 53 + image_id * 5) % height), 1.5f, 0.f, 0.f, 1.5f});
    }
    std::vector<uint8_t> desc(kKeypoints * 128);
    // The value wraps to a byte and depends on the image id, so images differ. In image 1, byte 0
    // is 31 and byte 8 is 279 - 256 = 23.
    for (size_t k = 0; k < desc.size(); ++k) desc[k] = static_cast<uint8_t>((k + image_id) * 31);
    for (auto [table, cols, blob] :
         {std::tuple{"keypoints", 6, bytes_of(kps)}, std::tuple{"descriptors", 128, desc}}) {
      auto ins = db->prepare(std::string("INSERT OR REPLACE INTO ") + table +
                             "(image_id,rows,cols,data) VALUES(?1,?2,?3,?4)");
      if (!ins) return fail(ins.error().display());
      (void)ins->bind(1, image_id);
      (void)ins->bind(2, int64_t{kKeypoints});
      (void)ins->bind(3, int64_t{cols});
      (void)ins->bind_blob(4, blob);
      if (auto r = ins->run(); !r) return fail(r.error().display());
    }
  }
  if (auto r = tx->commit(); !r) return fail(r.error().display());
  std::cout << "Elapsed time: 0.001 [minutes]\n";
  return 0;
}

// Builds the list of pairs for the chosen strategy first and then writes them all in one
// transaction. Pairs come from names and positions alone; keypoints are not consulted.
int matcher(const std::string& sub, const Args& args, const standin::Modes& m) {
  run_failures(m, sub);
  auto db = open_db(value_of(args, "--database_path"));
  if (!db) return fail("stand-in colmap: cannot open database: " + db.error().display());
  if (auto st = db->exec(kSchemaText); !st) return fail(st.error().display());
  auto images = db_images(*db);
  if (!images) return fail(images.error().display());
  std::map<std::string, int64_t> ids;
  for (const auto& im : *images) ids[im.name] = im.id;
  std::vector<std::pair<int64_t, int64_t>> pairs;
  const auto& v = *images;
  // Spatial matching uses no positions and pairs everything with everything, as the exhaustive one
  // does: n images give n * (n - 1) / 2 pairs, so 4 give 6.
  if (sub == "exhaustive_matcher" || sub == "spatial_matcher") {
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t j = i + 1; j < v.size(); ++j) pairs.emplace_back(v[i].id, v[j].id);
  } else if (sub == "sequential_matcher") {
    // Each image is paired with the next overlap images in name order. With four images and an
    // overlap of 2 that is 1-2, 1-3, 2-3, 2-4 and 3-4.
    const size_t overlap = std::stoul(value_of(args, "--SequentialMatching.overlap", "10"));
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t j = i + 1; j < v.size() && j <= i + overlap; ++j)
        pairs.emplace_back(v[i].id, v[j].id);
    // Loop detection adds no pairs; it only requires the vocabulary file to exist. The test comes
    // before the transaction, so a failure writes no matches.
    if (value_of(args, "--SequentialMatching.loop_detection") == "1" &&
        !stdfs::is_regular_file(value_of(args, "--SequentialMatching.vocab_tree_path")))
      return fail("Failed to read the vocabulary tree");
  } else if (sub == "matches_importer") {
    for (const auto& line : read_lines(value_of(args, "--match_list_path"))) {
      // The second name is everything after the first space. Lines without a space, names not in
      // the database and an image paired with itself are passed over silently.
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      auto a = ids.find(line.substr(0, space)), b = ids.find(line.substr(space + 1));
      if (a != ids.end() && b != ids.end() && a->second != b->second)
        pairs.emplace_back(a->second, b->second);
    }
  } else if (sub == "vocab_tree_matcher") {
    const size_t n = std::stoul(value_of(args, "--VocabTreeMatching.num_images", "1"));
    for (const auto& name : read_lines(value_of(args, "--VocabTreeMatching.match_list_path"))) {
      auto q = ids.find(name);
      if (q == ids.end()) continue;
      // Takes the first n other images in name order, not the most similar ones. Query B among A,
      // B and C with n = 2 gives B-A and B-C.
      size_t taken = 0;
      for (const auto& im : v)
        if (im.id != q->second && taken < n) pairs.emplace_back(q->second, im.id), ++taken;
    }
  }
  auto tx = tz::sqlite::Transaction::begin(*db);
  if (!tx) return fail(tx.error().display());
  // In COLMAP's numbering 1 is a degenerate geometry and 2 a calibrated one. The correspondences
  // stay the same in both cases.
  const int64_t config = m.has("degenerate-pairs") ? 1 : 2;
  size_t k = 0;
  for (auto [a, b] : pairs) {
    if (auto st = add_pair(*db, a, b, config); !st) return fail(st.error().display());
    // Reports every 50th pair and the last one: 120 pairs give lines at 50, 100 and 120, and an
    // empty list gives none.
    if (++k % 50 == 0 || k == pairs.size())
      std::cout << "Matching block [" << k << "/" << pairs.size() << "]\n";
  }
  if (auto r = tx->commit(); !r) return fail(r.error().display());
  return 0;
}

// Ranks the listed source images by how far they stand from the query in that list. The vocabulary
// tree only has to exist; its content is not read.
int vocab_tree_retriever(const Args& args, const standin::Modes& m) {
  run_failures(m, "vocab_tree_retriever");
  if (!stdfs::is_regular_file(value_of(args, "--vocab_tree_path")))
    return fail("Failed to read the vocabulary tree");
  // Only images of the database can be retrieved.
  std::vector<std::string> sources;
  {
    // The inner scope closes the database before the ranking starts.
    auto db = open_db(value_of(args, "--database_path"));
    if (!db) return fail("stand-in colmap: cannot open database: " + db.error().display());
    auto known = db_images(*db);
    if (!known) return fail(known.error().display());
    std::set<std::string> names;
    for (const auto& im : *known) names.insert(im.name);
    for (auto& name : read_lines(value_of(args, "--database_image_list_path")))
      if (names.contains(name)) sources.push_back(std::move(name));
  }
  const auto queries = read_lines(value_of(args, "--query_image_list_path"));
  const size_t n = std::stoul(value_of(args, "--num_images", "10"));
  const bool raw = m.has("retrieval-prefix");
  size_t q = 0;
  for (const auto& query : queries) {
    ++q;
    std::cout << (raw ? "I20260801 12:00:00.000000 1 retrieval.cc:10] " : "")
              << "Querying for image " << query << " [" << q << "/" << queries.size() << "]\n";
    // Candidates in order of their distance in the source list, the query itself first.
    auto at = std::find(sources.begin(), sources.end(), query);
    // A query that is not among the sources is ranked as if it stood at the first position.
    const long centre = at == sources.end() ? 0 : at - sources.begin();
    std::vector<std::pair<long, std::string>> ranked;
    for (long i = 0; i < static_cast<long>(sources.size()); ++i)
      ranked.emplace_back(std::labs(i - centre), sources[static_cast<size_t>(i)]);
    // Stability settles ties in list order. For sources A, B, C, D and query C the distances are
    // 2, 1, 0, 1, so the ranking is C, B, D, A with scores 1, 0.5, 0.5 and 0.333.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The printed image_id is the rank from 1, not the database id, so only the name identifies an
    // image.
    for (size_t i = 0; i < ranked.size() && i < n; ++i)
      std::cout << "  image_id=" << i + 1 << ", image_name=" << ranked[i].second
                << ", score=" << 1.0 / (1.0 + ranked[i].first) << "\n";
  }
  return 0;
}

// Builds a model without solving geometry: it takes over the images of an input model, adds
// database images with simple poses, attaches the stored keypoints as observations and links
// neighbours through invented points. Failure modes are settled before the database is opened, the
// other modes alter the poses, cameras or number of images on the way.
int mapper(const std::string& sub, const Args& args, const standin::Modes& m) {
  run_failures(m, sub);
  const stdfs::path output = value_of(args, "--output_path");
  const std::string input = value_of(args, "--input_path");
  const std::string init = value_of(args, "--Mapper.init_image_id1");
  const bool caspar = value_of(args, "--Mapper.ba_global_backend") == "CASPAR";
  if (output.empty()) return fail("--output_path is required");
  // This failure and the next depend on the chosen backend, so a run that fails with one can
  // succeed when repeated with the other.
  if (caspar && m.has("caspar-fail")) {
    std::cerr << "CUDA error: an illegal memory access was encountered (caspar_solver.cu:88)\n";
    return 1;
  }
  if (!caspar && m.has("ceres-fail")) {
    std::cerr << "Ceres solver failed: linear solver failure (bundle_adjustment.cc:412)\n";
    return 1;
  }
  // First images from which initialisation succeeds ("init-ok=3:5"); any other start fails.
  std::set<std::string> good_starts;
  if (auto v = m.value("init-ok")) {
    std::stringstream ss(*v);
    std::string id;
    while (std::getline(ss, id, ':')) good_starts.insert(id);
  }
  // A good start overrides no-initial-pair, no-model, bad-intrinsics and partial. With
  // init-ok=3:5, init_image_id1 = 3 gives a full model while 4 still meets those modes.
  const bool recovered = !init.empty() && good_starts.contains(init);
  if (m.has("no-initial-pair") && !recovered) {
    std::cout << "Finding good initial image pair\n";
    std::cerr << "No good initial image pair found.\n";
    std::cerr << "Failed to create any sparse model\n";
    return 1;
  }
  // Unlike the case above this ends with code 0 and writes no folder, so the caller can notice the
  // missing model only from the output.
  if (m.has("no-model") && !recovered) {
    std::cout << "Finding good initial image pair\nNo good initial image pair found.\n";
    return 0;
  }
  auto db = open_db(value_of(args, "--database_path"));
  if (!db) return fail("stand-in colmap: cannot open database: " + db.error().display());
  auto images = db_images(*db);
  if (!images) return fail(images.error().display());
  // Unset means that no list was given and all images qualify; a list that is set but empty admits
  // none.
  std::optional<std::set<std::string>> listed;
  if (const std::string list = value_of(args, "--Mapper.image_list_path"); !list.empty()) {
    auto lines = read_lines(list);
    listed.emplace(lines.begin(), lines.end());
  }
  // The cameras held constant: a file of decimal camera ids, one per line, as COLMAP reads it.
  if (const std::string list = value_of(args, "--Mapper.constant_camera_list_path");
      !list.empty()) {
    if (!stdfs::is_regular_file(list)) return fail("Failed to read constant camera list " + list);
    std::string ids;
    for (const auto& line : read_lines(list)) {
      if (line.find_first_not_of("0123456789") != std::string::npos)
        return fail("Invalid camera id in constant camera list: " + line);
      ids += (ids.empty() ? "" : " ") + line;
    }
    std::cout << "Constant cameras: " << ids << "\n";
  }
  Model model;
  std::set<std::string> kept;
  if (!input.empty()) {
    auto existing = tz::sfm::read_model(input);
    if (!existing) return fail("Failed to read the input model: " + existing.error().display());
    model = std::move(*existing);
    // Kept images retain pose and camera. Their observations and the points go together, because
    // both are rebuilt below and an old observation would otherwise refer to a point that no
    // longer exists.
    for (auto& im : model.images) {
      kept.insert(im.name);
      im.observations.clear();
    }
    model.points.clear();
  }
  std::map<int64_t, ColmapCamera> cameras;
  {
    auto st = db->prepare("SELECT camera_id,model,width,height,params FROM cameras");
    if (!st) return fail(st.error().display());
    while (*st->step()) {
      ColmapCamera c;
      c.id = static_cast<uint32_t>(*st->get_i64(0));
      c.model_id = static_cast<int32_t>(*st->get_i64(1));
      const auto* info = tz::sfm::camera_model_by_id(c.model_id);
      c.model = info ? std::string(info->name) : "SIMPLE_RADIAL";
      c.width = static_cast<uint64_t>(*st->get_i64(2));
      c.height = static_cast<uint64_t>(*st->get_i64(3));
      if (auto blob = st->get_opt_blob(4); blob && *blob) {
        c.params.resize((*blob)->size() / sizeof(double));
        std::memcpy(c.params.data(), (*blob)->data(), c.params.size() * sizeof(double));
      }
      // Forces the parameter count the model requires. The extractor stores four values for
      // RADIAL, which has five, so the fifth becomes 0 here.
      if (info && c.params.size() != info->params) c.params.resize(info->params, 0.0);
      // Overwrites the first parameter, the focal length. It touches only cameras read from the
      // database; those of an input model keep their values.
      if (m.has("bad-intrinsics") && !recovered && !c.params.empty()) c.params[0] = 5;
      cameras[c.id] = c;
    }
  }
  // Images that the run registers: the listed (or all) database images not in the input model.
  std::vector<DbImage> fresh;
  for (const auto& im : *images)
    if ((!listed || listed->contains(im.name)) && !kept.contains(im.name)) fresh.push_back(im);
  size_t limit = fresh.size();
  if (auto v = m.value("partial"); v && !recovered) limit = std::min(limit, std::stoul(*v));
  // A run from an input model whose kept images come back with their centres moved by D along
  // x: the centre c = -R^T t becomes c + d, so t becomes t - R d.
  if (auto v = m.value("shift-input"); v && !input.empty()) {
    const double d = std::stod(*v);
    for (auto& im : model.images) {
      const auto& q = im.qvec;
      // The shift is along x, so R d needs only the first column of R, taken from the quaternion
      // in w, x, y, z order. With the identity rotation and d = 2, a tvec x of 0.1 becomes -1.9.
      const double r00 = 1 - 2 * (q[2] * q[2] + q[3] * q[3]);
      const double r10 = 2 * (q[1] * q[2] + q[0] * q[3]);
      const double r20 = 2 * (q[1] * q[3] - q[0] * q[2]);
      im.tvec[0] -= r00 * d;
      im.tvec[1] -= r10 * d;
      im.tvec[2] -= r20 * d;
    }
  }
  // A run from an input model that loses its last image and registers nothing new.
  if (m.has("regress-input") && !input.empty() && !model.images.empty()) {
    model.images.pop_back();
    limit = 0;
  }
  std::cout << "Loading database\nFinding good initial image pair\n";
  // A mapper without an input model names the pair it starts from before it registers the rest.
  if (input.empty() && limit >= 2)
    std::cout << "Initializing with image pair #" << fresh[0].id << " and #" << fresh[1].id << "\n";
  // The count printed includes the images kept from the input model, so it continues from there
  // instead of starting at 1.
  for (size_t i = 0; i < limit; ++i) {
    const auto& im = fresh[i];
    std::cout << "Registering image #" << im.id << " (num_reg_frames=" << model.images.size() + 1
              << ")\n";
    ModelImage mi;
    mi.id = static_cast<uint32_t>(im.id);
    mi.camera_id = static_cast<uint32_t>(im.camera_id);
    mi.name = im.name;
    // Without rotation the camera centre is the negated translation, so image 3 sits at x = -0.3.
    // Using the id keeps the centres of new images distinct.
    mi.qvec = {1, 0, 0, 0};
    mi.tvec = {0.1 * static_cast<double>(im.id), 0, 0};
    model.images.push_back(std::move(mi));
  }
  // Only cameras that an image refers to are added, and a camera already in the input model takes
  // precedence over the database row with the same id.
  std::set<uint32_t> used;
  for (const auto& im : model.images) used.insert(im.camera_id);
  for (const auto& c : model.cameras) used.erase(c.id);
  for (uint32_t id : used) {
    auto it = cameras.find(id);
    if (it == cameras.end()) return fail("image references a missing camera");
    model.cameras.push_back(it->second);
  }
  // Every image observes its database keypoints, as COLMAP's models do (an image without
  // keypoints gets observations of its own).
  auto keypoints = db->prepare("SELECT rows,cols,data FROM keypoints WHERE image_id=?1");
  if (!keypoints) return fail(keypoints.error().display());
  for (auto& im : model.images) {
    (void)keypoints->reset();
    (void)keypoints->bind(1, int64_t{im.id});
    auto row = keypoints->step();
    if (!row || !*row) continue;
    const int64_t rows = keypoints->get_i64(0).value_or(0);
    const int64_t cols = keypoints->get_i64(1).value_or(0);
    auto blob = keypoints->get_opt_blob(2);
    // The blob must hold exactly rows * cols floats, or the copy below could read past its end;
    // two columns are the least that hold x and y. An image that fails the test is left without
    // observations at this point.
    if (rows <= 0 || cols < 2 || !blob || !*blob ||
        (*blob)->size() != static_cast<size_t>(rows * cols) * sizeof(float))
      continue;
    for (int64_t k = 0; k < rows; ++k) {
      float xy[2];
      std::memcpy(xy, (*blob)->data() + static_cast<size_t>(k * cols) * sizeof(float), sizeof xy);
      Observation o;
      o.x = xy[0];
      o.y = xy[1];
      im.observations.push_back(o);
    }
  }
  // Points seen by neighbouring registered images: reciprocal tracks.
  uint64_t next_point = 1;
  // Index of the next unused observation of each image. A middle image spends 0 to 3 on its
  // predecessor and 4 to 7 on its successor, so no observation belongs to two points.
  std::vector<size_t> used_keypoints(model.images.size(), 0);
  // Each neighbouring pair shares four points, so three images give 8 and a single image none.
  // Writing i + 1 on the left avoids the wrap-around of size() - 1 on an empty model.
  for (size_t i = 0; i + 1 < model.images.size(); ++i) {
    for (int k = 0; k < 4; ++k) {
      Point p;
      p.id = next_point++;
      p.xyz = {static_cast<double>(i), static_cast<double>(k), 5.0};
      p.rgb = {128, 128, 128};
      for (size_t j : {i, i + 1}) {
        auto& im = model.images[j];
        if (used_keypoints[j] < im.observations.size()) {
          const size_t idx = used_keypoints[j]++;
          im.observations[idx].point3d_id = p.id;
          p.track.push_back(TrackElement{im.id, static_cast<uint32_t>(idx)});
          continue;
        }
        // The search always finds a camera, because the step above added each missing one or ended
        // the run.
        const auto& cam = std::find_if(model.cameras.begin(), model.cameras.end(),
                                       [&](const auto& c) { return c.id == im.camera_id; });
        Observation o;
        o.x = static_cast<double>((k * 41 + j * 7) % std::max<uint64_t>(cam->width, 1));
        o.y = static_cast<double>((k * 29 + j * 3) % std::max<uint64_t>(cam->height, 1));
        o.point3d_id = p.id;
        // The stored value equals the size after the append, so the next point finds no free
        // observation and comes here again. The track needs the index before the append, hence
        // push_back comes last.
        used_keypoints[j] = im.observations.size() + 1;
        p.track.push_back(TrackElement{im.id, static_cast<uint32_t>(im.observations.size())});
        im.observations.push_back(o);
      }
      model.points.push_back(std::move(p));
    }
  }
  // An empty result is reported with code 0 and no folder. The return also protects the final
  // message, which needs a first camera.
  if (model.images.empty()) {
    std::cerr << "No images registered\n";
    return 0;
  }
  // A new reconstruction goes into the numbered subfolder 0, while a run that continues an input
  // model writes straight into the output folder.
  const stdfs::path folder = input.empty() ? output / "0" : output;
  if (auto st = model.write(folder); !st)
    return fail("Failed to write the model: " + st.error().display());
  if (auto st = write_rigs_and_frames(folder, model); !st) return fail(st.error().display());
  std::cout << "Reconstruction with " << model.images.size() << " images ("
            << camera_text(model.cameras.front()) << ")\n";
  return 0;
}

}  // namespace standin_colmap
