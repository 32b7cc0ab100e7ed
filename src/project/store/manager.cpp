#include "project/store/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/files/input_access.h"
#include "core/text/utf8.h"
#include "media/images/image_sequence.h"
#include "media/panorama/checkpoint.h"
#include "media/panorama/identity.h"
#include "presets/await_blocking.h"
#include "project/settings/projects_root.h"
#include "project/store/catalog.h"

namespace tz::project {

namespace {

constexpr uint64_t kMaxRecordBytes = 64u << 20;

bool present(const std::filesystem::path& p) {
  return fs::exists_nofollow(p);
}

Result<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail_errno(errno);
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return fail_errno(err);
      break;
    }
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  return out;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return fail_errno(ec.value());
  return c;
}

// ".state.json.{uuid}.tmp": the temporary of an interrupted atomic write of state.json.
bool is_state_temporary(const std::string& name) {
  const std::string head = ".state.json.";
  const std::string tail = ".tmp";
  if (name.size() < 16 || name.rfind(head, 0) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
  return parse_uuid(middle).has_value() && middle.size() == 36;
}

// Removes what an earlier attempt of the same bound creation copied into "source" (the named
// entries, folders whole), so that the exclusive creates of the copies start from nothing. Links
// are removed, never followed; a "source" that is not a real folder is refused.
Status remove_earlier_copies(const std::filesystem::path& source,
                             std::initializer_list<std::string_view> names) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(errno);
  }
  if (!S_ISDIR(st.st_mode)) return fail(Error::unsupported_path(source));
  for (std::string_view name : names) {
    std::error_code ec;
    const auto removed = std::filesystem::remove_all(source / name, ec);
    if (ec) return fail_errno(ec.value());
    if (removed > 0)
      spdlog::info("removed {} entries of an earlier creation attempt at {}", removed,
                   (source / name).string());
  }
  return {};
}

Status make_tree(const std::filesystem::path& dest) {
  for (const char* rel :
       {"source", "work/frames", "work/colmap_frames", "work/colmap", "work/brush", "logs"})
    TZ_CHECK(fs::make_dirs(dest / rel));
  return {};
}

// Display name source: the folder name or the video's stem when it is valid UTF-8.
std::string display_base(const std::filesystem::path& input, bool images) {
  std::filesystem::path p = input;
  if (!p.has_filename()) p = p.parent_path();
  std::string base = images ? p.filename().native() : p.stem().native();
  if (base.empty() || !utf8::valid(base)) return images ? "images" : "project";
  return base;
}

}  // namespace

ProjectManager ProjectManager::with_creation_intent(ProjectCreationIntent intent) && {
  intent_ = std::move(intent);
  return std::move(*this);
}
ProjectManager ProjectManager::with_input_boundary(std::filesystem::path boundary) && {
  boundary_ = std::move(boundary);
  return std::move(*this);
}
ProjectManager ProjectManager::with_expected_identity(std::string identity) && {
  expected_ = std::move(identity);
  return std::move(*this);
}
ProjectManager ProjectManager::with_checkpoint_observer(CheckpointObserver observer) && {
  observer_ = std::move(observer);
  return std::move(*this);
}

Result<std::filesystem::path> ProjectManager::prepare_root(const std::filesystem::path& given) {
  // Judged before anything is created: a root that another user could redirect or take over
  // receives nothing, not even its own folder.
  TZ_TRY(root, resolve_projects_root(given));
  // The creation decides first: a plain file where the root should be is the creation's I/O
  // error (the path exists), as mkdir reports it.
  if (auto made = fs::make_dirs(root); !made) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return fail_errno(EEXIST);
    return std::unexpected(made.error());
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Error::unsupported_path(root));
  // Another user who owns the root, or may write into it, could take this user's projects.
  TZ_CHECK(check_own_folder(root, "项目根目录"));
  const std::filesystem::path probe = root / fmt::format(".quintavor-write-{}.tmp", new_uuid());
  auto written = [&]() -> Status {
    TZ_TRY(fd, fs::create_exclusive(probe, 0600));
    TZ_CHECK(fs::write_all(fd.get(), "Quintavor"));
    return fd.close();
  }();
  if (!written) {
    const IoError* io = written.error().io_error();
    return fail_message(fmt::format("项目根目录不可写：{}（{}）", root.string(),
                                    io ? io->display() : written.error().display()));
  }
  if (::unlink(probe.c_str()) != 0) return fail_errno(errno);
  return root;
}

Status ProjectManager::validate_root(const std::filesystem::path& root) {
  TZ_TRY(resolved, prepare_root(root));
  (void)resolved;
  return {};
}

Result<PipelineStateFile> ProjectManager::read_state(const std::filesystem::path& state_json) {
  TZ_TRY(text, fs::read_file(state_json, kMaxRecordBytes));
  return PipelineStateFile::parse(text);
}

Result<ProjectMetadata> ProjectManager::read_metadata(const std::filesystem::path& project_json) {
  TZ_TRY(text, fs::read_file(project_json, kMaxRecordBytes));
  return ProjectMetadata::parse(text);
}

Status ProjectManager::write_state_with(const std::filesystem::path& state_json,
                                        const PipelineStateFile& state, bool diagnostics) const {
  TZ_CHECK(fs::atomic_write_json_with_context(
      state_json, state.to_json(),
      diagnostics ? fs::AtomicWriteContext::with_diagnostics() : fs::AtomicWriteContext::none()));
  if (observer_ && *observer_) (*observer_)(state);
  return {};
}

Status ProjectManager::write_state(const std::filesystem::path& state_json,
                                   const PipelineStateFile& state) const {
  return write_state_with(state_json, state, false);
}

Status ProjectManager::write_state_for_preparation(const std::filesystem::path& state_json,
                                                   const PipelineStateFile& state) const {
  return write_state_with(state_json, state, true);
}

Status ProjectManager::write_state_for_training(const std::filesystem::path& state_json,
                                                const PipelineStateFile& state) const {
  auto r = write_state_for_preparation(state_json, state);
  if (!r && r.error().io_error())
    return fail(std::move(r).error().with_io_diagnostic(
        "training_preparation_operation=save_training_state\npath_role=project_state"));
  return r;
}

Status ProjectManager::write_metadata(const std::filesystem::path& project_json,
                                      const ProjectMetadata& m) {
  return fs::atomic_write_json(project_json, m.to_json());
}

Result<std::optional<PipelineStateFile>> ProjectManager::begin_creation(
    const ProjectPaths& paths, Quality quality, ProjectInputType input_type) const {
  if (!intent_) return std::optional<PipelineStateFile>{};
  const ProjectCreationIntent& intent = *intent_;
  const std::filesystem::path& dest = paths.root;
  if (intent.project_id != paths.identifier || intent.project_path != dest ||
      dest.parent_path() != root_)
    return fail_message("Project creation intent does not match its destination");

  bool adopt_empty = false;
  if (present(dest)) {
    TZ_TRY(croot, canonical_path(root_));
    TZ_TRY(cdest, canonical_path(dest));
    if (cdest.parent_path() != croot) return fail(Error::unsupported_path(dest));
    if (present(dest / "state.json")) {
      TZ_TRY(state, read_state(dest / "state.json"));
      if (!state.creation || state.creation->intent != intent)
        return fail_message("Project creation identity mismatch");
      if (present(dest / "project.json")) {
        TZ_TRY(text, fs::read_file(dest / "project.json", kMaxRecordBytes));
        TZ_TRY(m, ProjectMetadata::parse(text));
        if (m.id != intent.project_id || m.workspace_task_id != intent.task_id)
          return fail_message("Project creation binding mismatch");
        return std::optional<PipelineStateFile>(std::move(state));
      }
      if (state.creation->ready)
        return fail_message("Completed creation is missing project metadata");
      return std::optional<PipelineStateFile>(std::move(state));
    }
    TZ_TRY(names, list_names(dest));
    if (!names.empty()) return fail_message("Unidentified project directory cannot be adopted");
    adopt_empty = true;
  }

  PipelineStateFile fresh = PipelineStateFile::created_for(quality, input_type);
  fresh.creation = ProjectCreationState{intent, false};

  const std::filesystem::path staging = root_ / fmt::format(".creation-{}", intent.intent_id);
  TZ_CHECK(fs::make_dirs(staging));
  TZ_TRY(croot, canonical_path(root_));
  TZ_TRY(cstaging, canonical_path(staging));
  if (cstaging.parent_path() != croot || cstaging.filename() != staging.filename())
    return fail(Error::unsupported_path(staging));
  TZ_TRY(entries, list_names(staging));
  bool has_state = false;
  for (const auto& name : entries) {
    struct stat st {};
    if (::lstat((staging / name).c_str(), &st) != 0) return fail_errno(errno);
    const bool regular = S_ISREG(st.st_mode);
    if (regular && name == "state.json") {
      has_state = true;
      continue;
    }
    if (regular && is_state_temporary(name)) continue;
    return fail_message("Unidentified creation staging cannot be adopted");
  }
  if (has_state) {
    TZ_TRY(staged, read_state(staging / "state.json"));
    if (!staged.creation || staged.creation->intent != intent)
      return fail_message("Project creation identity mismatch");
  }
  TZ_CHECK(write_state(staging / "state.json", fresh));
  // The move into place is one blocking job; a job that ends without an answer fails the
  // creation as an I/O error with the failure's text, and the staging folder stays for the next
  // run to adopt.
  TZ_CHECK(presets::await_blocking(
      kCreationMoveJob,
      [&]() -> Status {
        if (!adopt_empty && !present(dest)) {
          // Exclusive: a folder that appeared meanwhile is never replaced.
          if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0)
            return fail_errno(errno);
        } else {
          TZ_CHECK(fs::atomic_replace_file(staging / "state.json", dest / "state.json"));
        }
        return fs::fsync_dir(root_);
      },
      [](const std::string& why) -> Status { return fail(Error::io(IoError::custom(why))); }));
  return std::optional<PipelineStateFile>(std::move(fresh));
}

Result<std::pair<ProjectPaths, ProjectMetadata>> ProjectManager::create_with_progress(
    const std::filesystem::path& input, Quality quality, const CancellationToken* cancel,
    const ProgressCallback& progress) const {
  // The input is opened once, here, without following a link (the folder, or the video); its
  // photos are listed from and opened through the open folder, and everything after reads only
  // the project's own copies.
  std::optional<std::span<const std::filesystem::path>> roots;
  if (boundary_) roots = std::span(&*boundary_, 1);
  struct stat in_st {};
  const bool images = ::stat(input.c_str(), &in_st) == 0 && S_ISDIR(in_st.st_mode);
  const ProjectInputType input_type = images ? ProjectInputType::Images : ProjectInputType::Video;
  auto changed = [] { return fail_message("素材文件已发生变化，请重新分析后再生成"); };
  // An inspected input that is no longer there to open as it was (a folder whose name now holds
  // a file, or the reverse) has changed; outside the boundary it is refused as such.
  auto refused = [this, &changed](const ServiceError& e) {
    if (expected_ && e.code == "INVALID_PATH") return changed();
    return fail_message(e.code + ": " + e.message);
  };

  std::optional<fs::OpenedFolder> folder;
  std::vector<fs::FolderEntry> listed;
  std::optional<fs::OpenedInput> video;
  if (images) {
    auto opened = fs::open_input_folder(input, roots);
    if (!opened) return refused(opened.error());
    folder.emplace(std::move(*opened));
    TZ_TRY(list, media::list_folder_images(*folder));
    listed = std::move(list);
    if (expected_) {
      TZ_TRY(now, media::image_projection::identity_of(folder->canonical(), listed));
      if (now != *expected_) return changed();
    }
    if (listed.size() < 2)
      return fail(Error::invalid_video("图片序列文件夹中至少需要 2 张 JPG、JPEG 或 PNG 图片"));
  } else {
    // An inspected input is judged by what is opened first: a photo folder whose name now holds
    // a file is a changed input, not a video to refuse by its name.
    if (!expected_) TZ_CHECK(validate_video_path(input));
    if (boundary_) {
      TZ_TRY(canon, canonical_path(input));
      TZ_TRY(bound, canonical_path(*boundary_));
      if (canon != bound) return fail(Error::unsupported_path(input));
    }
    auto opened = fs::open_input(input, roots);
    if (!opened) return refused(opened.error());
    video.emplace(std::move(*opened));
    if (expected_) {
      TZ_TRY(now, media::panorama::identity_of(video->canonical(), video->identity()));
      if (now != *expected_) return changed();
      TZ_CHECK(validate_video_path(video->canonical()));
    }
  }
  TZ_CHECK(validate_root(root_));

  const Uuid project_id = intent_ ? intent_->project_id : new_uuid();
  // The display name is read off the clock now, also for a folder reserved earlier.
  const std::string name = fmt::format("{}_{}", timefmt::local_stamp(now_utc()),
                                       sanitize_project_name(display_base(input, images)));

  // An unbound creation claims its folder with an exclusive mkdir, so two creations never share
  // one folder; everything below it is then ours to remove when the creation fails.
  std::filesystem::path dest;
  bool owns_folder = false;
  if (intent_) {
    dest = intent_->project_path;
  } else {
    for (int attempt = 0;; ++attempt) {
      dest = unique_project_path(root_, name);
      auto made = fs::make_dir_exclusive(dest);
      if (made) break;
      const IoError* io = made.error().io_error();
      if (!io || io->code != EEXIST || attempt >= 16) return std::unexpected(made.error());
    }
    owns_folder = true;
  }
  ProjectPaths paths = ProjectPaths::existing(project_id, dest);

  auto body = [&]() -> Result<ProjectMetadata> {
    TZ_TRY(begun, begin_creation(paths, quality, input_type));
    if (begun && begun->creation && begun->creation->ready) {
      TZ_TRY(text, fs::read_file(paths.project_json, kMaxRecordBytes));
      return ProjectMetadata::parse(text);
    }
    std::string video_target;
    if (!images) {
      std::string ext = input.extension().native();
      if (!ext.empty()) ext.erase(0, 1);
      ext = (ext.empty() || !utf8::valid(ext)) ? "mp4" : utf8::ascii_lower(ext);
      video_target = fmt::format("input.{}", ext);
    }
    // A bound creation builds its folder again when a run before this one stopped part-way.
    if (intent_) {
      if (images)
        TZ_CHECK(remove_earlier_copies(paths.source, {"images", media::kImageOriginsFile}));
      else
        TZ_CHECK(remove_earlier_copies(paths.source, {video_target}));
    }
    TZ_CHECK(make_tree(dest));
    std::filesystem::path source_path;
    std::optional<media::ImageSequenceScan> scan;
    if (images) {
      const std::filesystem::path image_dir = paths.source / "images";
      TZ_CHECK(fs::make_dirs(image_dir));
      const uint64_t total = listed.size();
      if (progress) progress({0, total});
      std::optional<uint32_t> last_percent;
      auto taken_progress = [&](uint64_t done, uint64_t all) {
        const uint64_t scaled = done > UINT64_MAX / 100 ? UINT64_MAX : done * 100;
        const uint32_t percent = static_cast<uint32_t>(scaled / std::max<uint64_t>(all, 1));
        if (progress && (done == all || !last_percent || *last_percent != percent))
          progress({done, all});
        last_percent = percent;
      };
      auto name_of = [](size_t n, const std::string& listed_name) {
        return media::normalized_sequence_name(n, listed_name, "frame_");
      };
      // The take and the scan are one blocking job; a job that ends without an answer fails
      // the creation with the failure's text.
      media::ImageOrigins origins;
      TZ_TRY(s, presets::await_blocking(
                    kCreationScanJob,
                    [&]() -> Result<media::ImageSequenceScan> {
                      TZ_TRY(taken, media::take_folder_images(*folder, listed, image_dir, name_of,
                                                              cancel, taken_progress));
                      std::vector<std::filesystem::path> copies;
                      copies.reserve(taken.size());
                      for (const media::TakenInput& t : taken) {
                        if (t.identity.modified_ns < 0)
                          return fail_message("SystemTime before UNIX EPOCH!");
                        origins[utf8::lossy(t.copy.filename().native())] =
                            media::OriginalImageIdentity{t.canonical, t.identity.size,
                                                         fmt::format("{}", t.identity.modified_ns)};
                        copies.push_back(t.copy);
                      }
                      // The headers are read from the copies: nothing after the take reads the
                      // user's folder.
                      return media::scan_listed_images(copies, cancel);
                    },
                    presets::failure_message("图片序列分析任务失败：")));
      s.taken = true;
      scan = std::move(s);
      json::Value map = json::Value::object();
      for (const auto& [k, v] : origins) map.set(k, v.to_json());
      TZ_CHECK(fs::atomic_write_json(paths.source / media::kImageOriginsFile, map));
      source_path = image_dir;
    } else {
      const std::filesystem::path target = paths.source / video_target;
      TZ_CHECK(media::take_opened_input(*video, target));
      source_path = target;
    }

    ProjectMetadata m;
    m.id = project_id;
    if (intent_) m.workspace_task_id = intent_->task_id;
    m.name = name;
    m.created_at = now_utc();
    m.status = ProjectStatus::Running;
    m.source_path = source_path;
    m.input_type = input_type;
    m.quality = quality;
    m.project_path = dest;
    TZ_CHECK(write_metadata(paths.project_json, m));

    PipelineStateFile state = PipelineStateFile::created_for(quality, input_type);
    if (intent_) {
      state.ordinary_image_preparation_version = intent_->ordinary_image_preparation_version;
      state.camera_grouping_policy_version = intent_->camera_grouping_policy_version;
      state.ba_policy_version = intent_->ba_policy_version;
      if (intent_->brush_execution_options)
        state.brush_training.execution_options = intent_->brush_execution_options;
      state.creation = ProjectCreationState{*intent_, false};
    } else {
      state.ordinary_image_preparation_version = 1;
      state.camera_grouping_policy_version = 2;
      state.ba_policy_version = 1;
      state.brush_training.execution_options = BrushExecutionOptions{};
    }
    if (scan) state.image_sequence = scan->info.to_json();
    TZ_CHECK(write_state(paths.state_json, state));
    if (!intent_ && register_) TZ_CHECK(register_project(project_id, dest));
    return m;
  };

  auto result = body();
  if (!result) {
    if (owns_folder) {
      std::error_code ec;
      std::filesystem::remove_all(dest, ec);
      if (ec)
        spdlog::warn("could not remove the unfinished project folder {}: {}", dest.string(),
                     ec.message());
    }
    return std::unexpected(std::move(result).error());
  }
  return std::pair{std::move(paths), std::move(*result)};
}

}  // namespace tz::project
