/*
 * The helpers produce inputs with known contents and run the programs that tag or create images.
 * sample_model builds a sfm::Model in memory, and write_text_set or make_colmap4_database stores
 * that same model on disk, so a test can compare what a reader returns with the model it started
 * from. The text set is written through write_file, the database through the sqlite layer. TempDir
 * owns the folder such files live in and deletes it when it goes out of scope, so paths below it
 * must not be used afterwards.
 */
#pragma once
// Helpers of the COLMAP model, database and GPS tests: temporary folders, files, a consistent
// synthetic model, little-endian byte builders and runs of external programs (COLMAP, FFmpeg,
// exiftool) that skip cleanly when the program is absent.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sfm/model/colmap_model.h"

// POSIX leaves this declaration to the program; run copies the list into the child's environment.
extern char** environ;

namespace tz::colmap_test {

namespace stdfs = std::filesystem;

// The innermost user-facing text of an error, else its display form.
inline std::string message_of(const Error& e) {
  const std::string* t = e.innermost().text();
  return t ? *t : e.display();
}

// Owns one fresh folder and removes it with its contents on destruction. It cannot be copied,
// since the first copy to be destroyed would delete the folder under the other.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "tz-colmapio-XXXXXX").string();
    // mkdtemp writes the final name over the six X in place, so it needs a mutable buffer and not
    // a literal.
    char* p = mkdtemp(tmpl.data());
    path_ = p ? stdfs::path(p) : stdfs::path();
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing, which inside a
    // destructor would end the test program.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }
  // The argument has to be relative: std::filesystem lets an absolute right-hand side replace the
  // folder.
  stdfs::path operator/(std::string_view s) const { return path_ / s; }

 private:
  stdfs::path path_;
};

inline void write_file(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file and an empty one both give an empty string, because an unopened stream starts at
// its end.
inline std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Appends the bytes of v in the machine's own order, which is little-endian only on a
// little-endian host. The width comes from the argument's type, so uint32_t{1} adds four bytes and
// uint64_t{1} adds eight.
template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// A consistent model: one PINHOLE camera, `images` images and `points` points; point p is seen by
// `track` consecutive images, each observation linked back; every image also holds one unlinked
// keypoint.
inline sfm::Model sample_model(size_t images = 3, size_t points = 4, size_t track = 2) {
  using namespace sfm;
  sfm::Model m;
  m.cameras.push_back({1, 1, "PINHOLE", 640, 480, {500.0, 510.0, 320.0, 240.0}});
  for (size_t i = 0; i < images; ++i) {
    sfm::ModelImage im;
    im.id = static_cast<uint32_t>(i + 1);
    double a = 0.05 * static_cast<double>(i);
    // A unit quaternion (w, x, y, z) for a turn by a about the y axis, hence the half angles. The
    // third image has a = 0.1 rad.
    im.qvec = {std::cos(a / 2), 0, std::sin(a / 2), 0};
    im.tvec = {0.1 * static_cast<double>(i), -0.2, 1.5};
    im.camera_id = 1;
    im.name = "frame_" + std::to_string(i + 1) + ".jpg";
    // The unlinked keypoint goes in first, so it has index 0 and linked observations start at
    // index 1.
    im.observations.push_back({1.5, 2.5, std::nullopt});
    m.images.push_back(std::move(im));
  }
  for (size_t p = 0; p < points; ++p) {
    sfm::Point pt;
    // Ids start at 100 so that an id can never pass for an index in a small model.
    pt.id = 100 + p;
    // -1/3 and steps of 0.001 have no exact binary form, so they survive a text round trip only
    // with enough digits.
    pt.xyz = {0.25 * static_cast<double>(p), -1.0 / 3.0, 4.0 + 1e-3 * static_cast<double>(p)};
    pt.rgb = {static_cast<uint8_t>(p * 17), 128, 255};
    pt.error = 0.5 + 0.01 * static_cast<double>(p);
    // The second bound keeps an image from seeing a point twice: a track of 5 over 3 images gives
    // 3 observations.
    for (size_t k = 0; k < track && k < images; ++k) {
      // The track wraps around the image list; with the defaults, point 2 is seen by the images at
      // index 2 and 0.
      size_t img = (p + k) % images;
      auto& obs = m.images[img].observations;
      obs.push_back({10.0 + static_cast<double>(p), 20.0 + 0.125 * static_cast<double>(k), pt.id});
      // The index is taken after the push, so size() - 1 names the observation just added.
      pt.track.push_back({m.images[img].id, static_cast<uint32_t>(obs.size() - 1)});
    }
    m.points.push_back(std::move(pt));
  }
  return m;
}

// A text set written the way COLMAP writes one (17 significant digits).
inline void write_text_set(const sfm::Model& m, const stdfs::path& dir) {
  std::string cams = "# Camera list\n";
  for (const auto& c : m.cameras) {
    cams += fmt::format("{} {} {} {}", c.id, c.model, c.width, c.height);
    // Seventeen significant digits are enough to read back exactly the same double.
    for (double p : c.params) cams += fmt::format(" {:.17g}", p);
    cams += "\n";
  }
  std::string ims = "# Image list\n#   POINTS2D[] as (X, Y, POINT3D_ID)\n";
  for (const auto& im : m.images) {
    ims += fmt::format("{} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {} {}\n", im.id,
                       im.qvec[0], im.qvec[1], im.qvec[2], im.qvec[3], im.tvec[0], im.tvec[1],
                       im.tvec[2], im.camera_id, im.name);
    std::string line;
    for (const auto& o : im.observations) {
      if (!line.empty()) line += " ";
      line += fmt::format("{:.17g} {:.17g} ", o.x, o.y);
      // -1 stands for a keypoint without a 3D point.
      line += o.point3d_id ? std::to_string(*o.point3d_id) : "-1";
    }
    // The line is written even when it is empty, because the format gives an image exactly two
    // lines.
    ims += line + "\n";
  }
  std::string pts = "# 3D point list\n";
  for (const auto& p : m.points) {
    pts += fmt::format("{} {:.17g} {:.17g} {:.17g} {} {} {} {:.17g}", p.id, p.xyz[0], p.xyz[1],
                       p.xyz[2], p.rgb[0], p.rgb[1], p.rgb[2], p.error);
    // The second number is a zero-based index into that image's observations, so their order above
    // must stay as it is in the model.
    for (const auto& t : p.track) pts += fmt::format(" {} {}", t.image_id, t.point2d_idx);
    pts += "\n";
  }
  write_file(dir / "cameras.txt", cams);
  write_file(dir / "images.txt", ims);
  write_file(dir / "points3D.txt", pts);
}

// The status is the exit code, or -1 when the program could not be started or was ended by a
// signal.
struct RunResult {
  int status = -1;
  std::string output;
};

// Runs a program with arguments, stdout and stderr to a log file; extra environment entries are
// added in front of the inherited ones.
inline RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const stdfs::path& log = {}) {
  stdfs::path log_path = log.empty() ? stdfs::temp_directory_path() / "tz-colmapio-run.log" : log;
  std::vector<std::string> envs = env;
  // The inherited entries come last because getenv in common C libraries returns the first match,
  // so an entry from env wins.
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> a, ev;
  // These pointers refer to the strings in argv and envs, so both vectors must be complete before
  // this point and stay unchanged until the spawn. The null at the end of each array marks its
  // length.
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : envs) ev.push_back(const_cast<char*>(s.c_str()));
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added: descriptor 1 must already be the log when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // With an empty stdin a program that asks a question reads end of file instead of waiting
  // forever.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  RunResult r;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), ev.data()) == 0) {
    int st = 0;
    // Waiting comes before the log is read, so that the output is complete.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.output = read_file(log_path);
  return r;
}

inline std::optional<stdfs::path> find_program(std::string_view name) {
  const char* path = getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    // Without another colon c is npos, so substr takes the whole remainder and rest becomes empty,
    // which ends the loop.
    size_t c = rest.find(':');
    std::string_view dir = rest.substr(0, c);
    rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
    // An empty PATH entry means the current directory to a shell; here it is skipped.
    if (dir.empty()) continue;
    stdfs::path p = stdfs::path(std::string(dir)) / std::string(name);
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

}  // namespace tz::colmap_test

#include "sfm/database/sqlite.h"

namespace tz::colmap_test {

// A COLMAP 4.x-style database for `m`: every camera its own rig with itself as reference sensor,
// every image its own frame, keypoints equal to the observations (shifted by `kp_offset`, with
// `kp_cols` columns) and 128-byte descriptors.
inline std::string make_colmap4_database(const stdfs::path& path, const sfm::Model& m,
                                         double kp_offset = 0, int kp_cols = 6) {
  using namespace sfm;
  // The default options open read-only, so both writing and creation are asked for. The function
  // returns an empty string on success and the error text otherwise, which lets a caller compare
  // with "" and see the reason.
  sqlite::OpenOptions o;
  o.mode = sqlite::OpenOptions::Mode::ReadWrite;
  o.create = true;
  auto db = sqlite::Database::open(path, o);
  if (!db) return db.error().display();
// Returns from the enclosing function with the error text. The do/while form makes a use behave as
// one statement and keeps r_ in its own scope.
#define TZ_DB_TRY(expr)                   \
  do {                                    \
    auto r_ = (expr);                     \
    if (!r_) return r_.error().display(); \
  } while (0)
  TZ_DB_TRY(db->exec(
      "CREATE TABLE cameras(camera_id INTEGER PRIMARY KEY, model INTEGER, width INTEGER, height "
      "INTEGER, params BLOB, prior_focal_length INTEGER);"
      "CREATE TABLE images(image_id INTEGER PRIMARY KEY, name TEXT UNIQUE, camera_id INTEGER);"
      "CREATE TABLE keypoints(image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);"
      "CREATE TABLE descriptors(image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data "
      "BLOB);"
      "CREATE TABLE rigs(rig_id INTEGER PRIMARY KEY, ref_sensor_id INTEGER, ref_sensor_type "
      "INTEGER);"
      "CREATE TABLE rig_sensors(rig_id INTEGER, sensor_id INTEGER, sensor_type INTEGER, "
      "sensor_from_rig BLOB);"
      "CREATE TABLE frames(frame_id INTEGER PRIMARY KEY, rig_id INTEGER);"
      "CREATE TABLE frame_data(frame_id INTEGER, data_id INTEGER, sensor_id INTEGER, sensor_type "
      "INTEGER);"
      "CREATE TABLE pose_priors(corr_data_id INTEGER, corr_sensor_id INTEGER, corr_sensor_type "
      "INTEGER, position BLOB, position_covariance BLOB, coordinate_system INTEGER);"));
  // The camera id doubles as the rig id. The params column stays NULL, so no intrinsics can be
  // read from this database.
  for (const auto& c : m.cameras) {
    TZ_DB_TRY(
        db->exec(fmt::format("INSERT INTO cameras VALUES({},{},{},{},NULL,0);"
                             "INSERT INTO rigs VALUES({},{},0);",
                             c.id, c.model_id, c.width, c.height, c.id, c.id)));
  }
  // The image id doubles as the frame id, and the frame's rig is the image's camera, matching the
  // rigs inserted above.
  for (const auto& im : m.images) {
    TZ_DB_TRY(
        db->exec(fmt::format("INSERT INTO frames VALUES({},{});"
                             "INSERT INTO frame_data VALUES({},{},{},0);",
                             im.id, im.camera_id, im.id, im.id, im.camera_id)));
    auto ins = db->prepare("INSERT INTO images VALUES(?1,?2,?3)");
    if (!ins) return ins.error().display();
    (void)ins->bind(1, static_cast<int64_t>(im.id));
    (void)ins->bind_text(2, im.name);
    (void)ins->bind(3, static_cast<int64_t>(im.camera_id));
    TZ_DB_TRY(ins->run());
    std::string kp;
    for (const auto& o : im.observations) {
      // x, y and an affine shape; columns past the sixth (a malformed table) are zero.
      std::vector<float> row(std::max(kp_cols, 6), 0.0f);
      // The offset moves x only. The last four values are the identity matrix.
      const float shape[6] = {
          static_cast<float>(o.x + kp_offset), static_cast<float>(o.y), 1, 0, 0, 1};
      std::copy(shape, shape + 6, row.begin());
      // The row holds at least six floats so that the copy fits, but only kp_cols of them are
      // stored: 2 columns give 8 bytes a keypoint, 6 give 24.
      kp.append(reinterpret_cast<const char*>(row.data()), 4 * static_cast<size_t>(kp_cols));
    }
    auto k = db->prepare("INSERT INTO keypoints VALUES(?1,?2,?3,?4)");
    if (!k) return k.error().display();
    (void)k->bind(1, static_cast<int64_t>(im.id));
    (void)k->bind(2, static_cast<int64_t>(im.observations.size()));
    (void)k->bind(3, static_cast<int64_t>(kp_cols));
    (void)k->bind_blob(
        4, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kp.data()), kp.size()));
    TZ_DB_TRY(k->run());
    std::string desc(im.observations.size() * 128, '\x07');
    auto d = db->prepare("INSERT INTO descriptors VALUES(?1,?2,128,?3)");
    if (!d) return d.error().display();
    (void)d->bind(1, static_cast<int64_t>(im.id));
    (void)d->bind(2, static_cast<int64_t>(im.observations.size()));
    (void)d->bind_blob(
        3, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(desc.data()), desc.size()));
    TZ_DB_TRY(d->run());
  }
  return "";
#undef TZ_DB_TRY
}

// A solid-colour PNG of the given size made by FFmpeg; false when FFmpeg is absent or fails.
inline bool make_png(const stdfs::path& p, int w, int h, const char* colour = "red") {
  stdfs::create_directories(p.parent_path());
  // The colour source never ends by itself, so one frame is requested; -y replaces an existing
  // file without asking.
  auto r = run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                fmt::format("color={}:s={}x{}", colour, w, h), "-frames:v", "1", p.string()});
  return r.status == 0;
}

}  // namespace tz::colmap_test
