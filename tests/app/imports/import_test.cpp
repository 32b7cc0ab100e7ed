// The Gaussian model import through the IPC table with real files, the real settings, catalogue
// and task service (a scripted pipeline run stands in for the roads).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <functional>

#include <csignal>
#include <future>
#include <stdexcept>

#include <httplib.h>

#include "app/commands/table.h"
#include "app/imports/controller.h"
#include "app/imports/files.h"
#include "app/mcp/server.h"
#include "core/files/input_access.h"
#include "core/records/crypto.h"
#include "core/threads/job.h"
#include "core/unprivileged.h"
#include "project/records/metadata.h"
#include "project/settings/settings.h"
#include "project/store/catalog.h"
#include "project/test_env.h"
#include "tasks/service/fake_run.h"

namespace tz::app::imports {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using bus::Answer;

// Builds the smallest Gaussian PLY the import takes as is: a text header, then 14 little-endian
// floats for each row. A row is 56 bytes and the header is 356 bytes plus the digits of the count,
// so model_ply(3) is 357 + 168 = 525 bytes. Tests that cut, cap or compare sizes rest on this
// layout.
std::string model_ply(uint32_t rows) {
  const char* names[] = {"x",       "y",       "z",       "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
                         "scale_0", "scale_1", "scale_2", "rot_0",  "rot_1",  "rot_2",  "rot_3"};
  std::string text = fmt::format("ply\nformat binary_little_endian 1.0\nelement vertex {}\n", rows);
  for (const char* name : names) text += fmt::format("property float {}\n", name);
  text += "end_header\n";
  for (uint32_t i = 0; i < rows; ++i) {
    float row[14] = {};
    // Each row gets its own x, so rows differ and a piece read from the wrong offset does not
    // compare equal. The 1 in column 10 is rot_0, which makes the rotation the identity instead of
    // a zero quaternion.
    row[0] = static_cast<float>(i);
    row[10] = 1.0f;
    // The floats are copied in the machine's own byte order, which matches the header on a
    // little-endian host.
    text.append(reinterpret_cast<const char*>(row), sizeof row);
  }
  return text;
}

// Not a Gaussian PLY by its header: the probe takes it for a compressed one.
const std::string kCompressedPly =
    "ply\nformat binary_little_endian 1.0\nelement chunk 1\nproperty float min_x\nend_header\n"
    "abcd";

// Sends one command through the table as the page would and turns its callback reply into a
// returned answer. A command the table does not know fails the expectation with its name. The
// optional raw body carries the bytes and headers of the chunk commands, which do not travel as
// JSON.
Answer call(const bus::CommandTable& table, std::string name, json::Value args,
            std::optional<bus::RawBody> raw = std::nullopt) {
  std::promise<Answer> answer;
  bus::Reply reply(name, [&](Answer a) { answer.set_value(std::move(a)); });
  EXPECT_TRUE(table.dispatch(bus::Request{name, std::move(args), std::move(raw)}, reply)) << name;
  // The future may be taken after the reply came, since the promise keeps its value. The limit of
  // 60 s turns a command that does not answer into an error answer, so the test fails with a text
  // and does not hang.
  auto f = answer.get_future();
  if (f.wait_for(60s) != std::future_status::ready) return Answer::error_text("no answer");
  return f.get();
}

// Parses the literal arguments of a test. Text that does not parse is reported with its content
// and becomes an empty object, so the caller goes on without dereferencing an empty result.
json::Value obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::object();
}

// A message error as the page is shown it.
std::string shown(std::string_view message) {
  return Error::message(std::string(message)).display();
}

// Gives an answer's text for comparing and for failure messages: a string value as it stands, a
// structured one (such as an error with a code and a message) as its JSON.
std::string text_of(const Answer& a) {
  return a.value.is_string() ? a.value.as_string() : a.value.dump();
}

// A scripted run that does nothing until it is cancelled. A task started with it stays running for
// as long as a test needs, and ends only when its token is cancelled, which is why TearDown
// cancels whatever still runs.
tasks::testing::FakeFactory blocking() {
  tasks::testing::FakeFactory f;
  f.script.body = [](const tasks::RunObservers&, const CancellationToken& token,
                     const std::string&) -> Result<json::Value> {
    token.wait();
    return fail(Error::cancelled());
  };
  return f;
}

// Gives each test its own projects root, a chooser that answers with `chosen`, a real task service
// with the blocking run, and a command table wired to them. The helpers below follow the order a
// page must keep: select, probe, begin, chunks, complete; each step needs the id the one before it
// returned.
class Import : public project::testing::TempHome {
 protected:
  // The settings come first, as the commands are to create projects under this root. The table is
  // built last because it takes the service and the controller set up before it.
  void SetUp() override {
    TempHome::SetUp();
    root = dir / "projects";
    ASSERT_TRUE(project::update_settings([this](project::AppSettings& s) -> Status {
      s.projects_root = root;
      return {};
    }));
    // The chooser reads `chosen` when it is called, so a test changes the dialog's answer by
    // assigning the member. It ignores whether a file or a folder was asked for.
    controller.set_chooser([this](bool) -> Result<std::optional<std::string>> { return chosen; });
    service = tasks::TaskService::at(dir / "svc").with_pipeline_factory(blocking().factory());
    table = commands::build_table(
        commands::Context{service, [] { return engines::EnginePaths{}; }, {}, &controller});
  }
  void TearDown() override {
    // A task left running by a test ends before the folder and the fixture it uses go.
    if (auto running = service.running(); running && *running && (*running)->run_id)
      (void)service.cancel((*running)->task_id, *(*running)->run_id);
    // A cancel is a request, and the run ends on its own thread a little later. This polls every 5
    // ms for at most 20 s, so a run that does not stop fails the test below and does not block the
    // whole program.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         service.running() && *service.running() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(service.running() && *service.running()) << "a task still runs";
    TempHome::TearDown();
  }

  // Picks a path through the dialog and returns its selection id, or "" if there is none. The kind
  // is "file" even where tests pass a folder: what the dialog answers is not held to the kind
  // asked for, unlike a typed path, whose test below refuses a folder given as a file.
  std::string select(const stdfs::path& p) {
    chosen = p.string();
    auto a = call(table, "select_gaussian_import_source", obj(R"({"kind":"file"})"));
    EXPECT_EQ(a.kind, Answer::Kind::Value) << text_of(a);
    return a.value.find("selectionId") ? a.value.find("selectionId")->as_string() : "";
  }
  // Selects the path anew and probes it, so each call stands for a fresh visit to the dialog.
  // Tests that need the selection to outlive a change call the two commands themselves.
  json::Value probe(const stdfs::path& p) {
    auto a = call(table, "probe_gaussian_import",
                  obj(fmt::format(R"({{"selectionId":"{}"}})", select(p))));
    EXPECT_EQ(a.kind, Answer::Kind::Value) << text_of(a);
    return a.value;
  }
  // Starts an import of the first model the probe listed, so `probed` must be a successful answer
  // with at least one model. It returns the raw answer because many tests expect a refusal;
  // `begun` is the variant for a start that must succeed.
  Answer begin(const json::Value& probed, std::string name = "") {
    json::Value request = json::Value::object();
    request.set("probeId", *probed.find("probeId"));
    request.set("modelId", *probed.find("models")->items()[0].find("id"));
    request.set("projectName", json::Value(name));
    json::Value args = json::Value::object();
    args.set("request", request);
    return call(table, "begin_gaussian_import", args);
  }
  // The import id this returns is the token that every later read, write, completion and cancel
  // must carry.
  std::string begun(const json::Value& probed, std::string name = "") {
    auto a = begin(probed, name);
    EXPECT_EQ(a.kind, Answer::Kind::Value) << text_of(a);
    return a.value.find("importId") ? a.value.find("importId")->as_string() : "";
  }
  // create_gui_task's or start_pipeline's arguments for the fixture's video, with `extra`
  // members.
  json::Value walk_args(std::string_view extra = "") {
    return obj(fmt::format(R"({{"path":{},"quality":"fast","projectsRoot":{}{}}})",
                           json::Value((dir / "walk.mp4").string()).dump(),
                           json::Value(root.string()).dump(), extra));
  }
  // The id is added with emplace, which leaves a header of that name alone if the test already
  // gave one. The offset is left to the caller, since several tests send it missing or malformed.
  Answer write_chunk(const std::string& id, std::map<std::string, std::string> headers,
                     std::string body) {
    headers.emplace("x-tremozin-import-id", id);
    return call(table, "write_gaussian_import_chunk", json::Value::object(),
                bus::RawBody{std::move(body), std::move(headers)});
  }
  // Takes the headers exactly as given, without adding the id, so that tests can send a missing or
  // malformed token.
  Answer read_chunk(std::map<std::string, std::string> headers) {
    return call(table, "read_gaussian_import_chunk", json::Value::object(),
                bus::RawBody{"", std::move(headers)});
  }
  // `rest` is spliced into the request as raw JSON members, for example
  // "splatCount":3,"shBands":0, so a test can leave members out or give values a typed helper
  // would not allow.
  Answer complete(const std::string& id, std::string_view rest) {
    return call(table, "complete_gaussian_import",
                obj(fmt::format(R"({{"request":{{"importId":"{}",{}}}}})", id, rest)));
  }
  // Folders in the projects root whose names start with ".import-".
  size_t staging_folders() const {
    // The error code form of the iterator makes a projects root that does not exist yet count as
    // zero folders, where the plain form would throw. One folder is expected while a session is
    // open and none after it ended, whichever way it ended.
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(root, ec))
      if (e.path().filename().string().starts_with(".import-")) ++n;
    return n;
  }

  // The projects root the settings name. Finished projects and the staging folders of running
  // imports both lie directly in it.
  stdfs::path root;
  // Empty stands for a dialog the user closed without choosing.
  std::optional<std::string> chosen;
  // Declared before the table because the table holds its address: members are destroyed in
  // reverse order, so the controller outlives it.
  ImportController controller;
  // A placeholder path until SetUp assigns the service the tests use.
  tasks::TaskService service = tasks::TaskService::at("/nonexistent");
  bus::CommandTable table;
};

// The format comes from the last extension without regard to case, so "x.sog.zip" is no SOG. A
// .json file counts only under the name meta.json, the index of an unpacked SOG bundle.
TEST(ImportFiles, FormatsByName) {
  const std::pair<const char*, const char*> cases[] = {
      {"MODEL.PLY", "ply"}, {"x.Ply", "ply"},    {"a.KSPLAT", "ksplat"}, {"Meta.JSON", "sog"},
      {"s.sog", "sog"},     {"s.spz", "spz"},    {"s.splat", "splat"},   {"other.json", ""},
      {"x.sog.zip", ""},    {"noextension", ""},
  };
  for (const auto& [name, format] : cases) {
    // A name without a format is compared as "", the second column of the table.
    auto f = import_format(name);
    EXPECT_EQ(f ? std::string(project::to_json_string(*f)) : "", format) << name;
  }
}

TEST_F(Import, ScanIsBoundedInDepthAndEntriesAndSkipsLinks) {
  const stdfs::path top = dir / "scan";
  write(top / "1/2/3/4/deep4.ply", "x");
  write(top / "1/2/3/4/5/deep5.ply", "x");
  write(top / "a.ply", "x");
  stdfs::create_symlink(top / "a.ply", top / "link.ply");
  auto files = scan_files(top);
  // deep4.ply lies four folders down and is found; deep5.ply is one folder deeper and is left out,
  // as is the link. The expected order is that of the paths, "1/..." before "a.ply", and not of
  // the file names.
  ASSERT_TRUE(files) << files.error().display();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"deep4.ply", "a.ply"}));

  // 20,000 entries in all scan; one more fails, whatever the kinds of the entries.
  const stdfs::path many = dir / "many";
  stdfs::create_directories(many / "sub");
  // 19,999 files and the folder "sub" that holds them make exactly 20,000 entries, the last count
  // that passes.
  for (int i = 0; i < 19999; ++i) write(many / "sub" / std::to_string(i), "");
  ASSERT_TRUE(scan_files(many));
  stdfs::create_symlink("nowhere", many / "extra-link");
  // The added entry is a dangling link that could not become a model. It still counts, because the
  // limit bounds the work of the scan and not the number of models found.
  auto over = scan_files(many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), shown("导入目录超过 20,000 个条目的安全扫描上限"));
}

TEST_F(Import, SogBundleStaysInsideItsFolder) {
  const stdfs::path sog = dir / "sog";
  write(sog / "A.webp", "img");
  write(sog / "meta.json", R"({"b":{"files":["A.WEBP","A.webp"]},"a":"A.webp"})");
  // File names are case sensitive here: A.WEBP is missing.
  auto missing = sog_allowed_files(sog / "meta.json");
  // The bundle holds A.webp and the index names both spellings, so a lookup that ignored case
  // would pass here. The message names the entry exactly as the index spells it.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), shown("SOG 缺少关联文件：A.WEBP"));

  write(sog / "meta.json", R"({"b":["A.webp"],"a":"A.webp","n":3})");
  // File names are collected from strings at different depths of the index, whatever their keys.
  // The number is passed over, and the name listed twice gives one entry. The index itself comes
  // first, and the paths are canonical.
  auto listed = sog_allowed_files(sog / "meta.json");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<stdfs::path>{stdfs::canonical(sog / "meta.json"),
                                               stdfs::canonical(sog / "A.webp")}));

  // The outside file exists, so the first two refusals below are for its place and not for its
  // absence. The link has a name inside the folder but leads out of it, and is refused as a link.
  write(dir / "x.webp", "outside");
  stdfs::create_symlink(dir / "x.webp", sog / "l.webp");
  const std::pair<std::string, std::string> refusals[] = {
      {"../x.webp", "SOG 引用了导入目录外的文件：../x.webp"},
      {(dir / "x.webp").string(), "SOG 引用了导入目录外的文件：" + (dir / "x.webp").string()},
      {"l.webp", "SOG 不允许通过符号链接读取关联文件：l.webp"},
      {"gone.webp", "SOG 缺少关联文件：gone.webp"},
  };
  // The name goes through the JSON writer so that any character in a path is quoted correctly
  // inside the index.
  for (const auto& [name, message] : refusals) {
    write(sog / "meta.json", fmt::format(R"({{"f":[{}]}})", json::Value(name).dump()));
    auto r = sog_allowed_files(sog / "meta.json");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), shown(message));
  }
}

TEST_F(Import, FingerprintsSeparateNamesAndContents) {
  write(dir / "one.ply", "hello");
  auto one = fingerprint_files({dir / "one.ply"});
  ASSERT_TRUE(one);
  // The fingerprint of a single file is the plain SHA-256 of its bytes, with no name or length
  // mixed in. A copy under another name therefore matches, which the relink of a moved model
  // relies on.
  EXPECT_EQ(one->sha256, crypto::sha256_hex("hello"));
  EXPECT_EQ(one->file_size, 5u);
  ASSERT_TRUE(one->modified_ms);

  // Without lengths both sets would feed "a" "bX" "z" "1" and "ab" "X" "z" "1" alike.
  write(dir / "s1/a", "bX");
  write(dir / "s1/z", "1");
  write(dir / "s2/ab", "X");
  write(dir / "s2/z", "1");
  // The files are given as z, a and then as a, z. Both must give one hash, so the order in which a
  // folder happens to be listed does not change a bundle's fingerprint.
  auto first = fingerprint_files({dir / "s1/z", dir / "s1/a"});
  auto reordered = fingerprint_files({dir / "s1/a", dir / "s1/z"});
  auto second = fingerprint_files({dir / "s2/ab", dir / "s2/z"});
  ASSERT_TRUE(first && reordered && second);
  EXPECT_EQ(first->sha256, reordered->sha256);
  EXPECT_NE(first->sha256, second->sha256);
  EXPECT_EQ(first->file_size, 3u);
  // The contents stay and only a name changes from a to b. For a set of files the name is part of
  // the hash, since the index of a bundle refers to its pieces by name.
  stdfs::rename(dir / "s1/a", dir / "s1/b");
  auto renamed = fingerprint_files({dir / "s1/b", dir / "s1/z"});
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->sha256, first->sha256);

  // An empty set is not an error: it hashes as no bytes at all and has no modification time. A
  // file that is missing does fail.
  auto none = fingerprint_files({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->sha256, crypto::sha256_hex(""));
  EXPECT_FALSE(none->modified_ms);
  EXPECT_FALSE(fingerprint_files({dir / "missing"}));
}

TEST_F(Import, ProbeDescribesTheModelsOfAFolder) {
  write(dir / "garden/a.ply", model_ply(7));
  write(dir / "garden/b.ply", kCompressedPly);
  write(dir / "garden/notes.txt", "x");
  // The folder's text file is not offered. Of the two PLY files the header decides: the plain
  // Gaussian one is imported as it is and its rows are counted, the other needs a conversion and
  // its count stays null.
  auto probed = probe(dir / "garden");
  EXPECT_EQ(probed.find("suggestedName")->as_string(), "garden");
  const auto& models = probed.find("models")->items();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].find("format")->as_string(), "ply");
  EXPECT_TRUE(models[0].find("directPly")->as_bool());
  EXPECT_EQ(models[0].find("splatCount")->as_uint(), 7u);
  EXPECT_EQ(models[1].find("format")->as_string(), "compressedPly");
  EXPECT_TRUE(models[1].find("splatCount")->is_null());
  // With two models there is nothing to prefer, so the user must choose. A folder with a single
  // model names it as the default, as the SOG bundle below shows.
  EXPECT_TRUE(probed.find("defaultModelId")->is_null());
  EXPECT_EQ(probed.find("colmapModels")->dump(), "[]");

  // The scan and the model checks are one blocking job: a lost one fails the probe with its text.
  const std::string selection = select(dir / "garden");
  // The selection was made before the fault is set, so the failure can only come from the probe.
  // The hook is a free function and not part of the fixture, and it must be cleared again before
  // further jobs run.
  pool::set_job_fault([](std::string_view name) {
    if (name == kImportProbeJob) throw std::runtime_error("probe worker lost");
  });
  auto lost = call(table, "probe_gaussian_import",
                   obj(fmt::format(R"({{"selectionId":"{}"}})", selection)));
  pool::set_job_fault({});
  ASSERT_EQ(lost.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(lost), shown("probe worker lost"));

  write(dir / "scene.v2/meta.json", R"({"means":{"files":["m.webp"]}})");
  write(dir / "scene.v2/m.webp", "12345");
  // The whole bundle is one model: its index is the entry and m.webp is not listed apart. The
  // suggested name drops what follows the last dot, so "scene.v2" becomes "scene".
  auto sog = probe(dir / "scene.v2");
  EXPECT_EQ(sog.find("suggestedName")->as_string(), "scene");
  ASSERT_EQ(sog.find("models")->items().size(), 1u);
  const auto& bundle = sog.find("models")->items()[0];
  EXPECT_EQ(bundle.find("format")->as_string(), "sog");
  // The size of a bundle is the sum of its files: 5 bytes of m.webp plus the index.
  EXPECT_EQ(bundle.find("fileSize")->as_uint(), 5u + stdfs::file_size(dir / "scene.v2/meta.json"));
  EXPECT_EQ(sog.find("defaultModelId")->as_string(), bundle.find("id")->as_string());

  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"cameras.bin", "images.bin", "points3D.bin"}, "colmap_disabled"},
      {{"note.txt"}, "unsupported_input"},
  };
  // Each reason also names the folder its files go to, so the cases do not mix. Both fail with the
  // same code, and only the reason tells a COLMAP reconstruction from a folder with nothing
  // usable.
  for (const auto& [names, reason] : refusals) {
    const stdfs::path folder = dir / reason;
    for (const auto& n : names) write(folder / n, "x");
    auto a = call(table, "probe_gaussian_import",
                  obj(fmt::format(R"({{"selectionId":"{}"}})", select(folder))));
    ASSERT_EQ(a.kind, Answer::Kind::Error);
    EXPECT_EQ(a.value.find("code")->as_string(), "UNSUPPORTED_INPUT");
    EXPECT_EQ(a.value.find("reason")->as_string(), reason);
  }
}

// The probe reads each candidate's metadata, not its bytes: a model nobody may read is still
// described (an unreadable PLY as one to convert), and the readable ones are offered beside it.
TEST_F(Import, AnUnreadableModelInAFolderDoesNotFailTheProbe) {
  write(dir / "garden/a.ply", model_ply(7));
  write(dir / "garden/locked.spz", "spz bytes");
  write(dir / "garden/locked.ply", model_ply(3));
  // The files are written first and then handed over, because a process running as root may read a
  // file whatever its mode. The modes below count only for the other user, who also needs to pass
  // through the temporary folder, hence its 0755.
  ASSERT_TRUE(unprivileged::give(dir / "garden"));
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "garden/locked.spz").c_str(), 0);
  ::chmod((dir / "garden/locked.ply").c_str(), 0);
  // The body reports through the string it returns: empty when everything held, otherwise the step
  // that failed and its answer, which the comparison then prints.
  EXPECT_EQ(
      unprivileged::run([&]() -> std::string {
        chosen = (dir / "garden").string();
        auto selected = call(table, "select_gaussian_import_source", obj(R"({"kind":"folder"})"));
        if (!selected.value.find("selectionId")) return "select: " + text_of(selected);
        auto a = call(table, "probe_gaussian_import",
                      obj(fmt::format(R"({{"selectionId":"{}"}})",
                                      selected.value.find("selectionId")->as_string())));
        if (a.kind != Answer::Kind::Value) return "probe: " + text_of(a);
        std::string got;
        for (const auto& m : a.value.find("models")->items())
          got += fmt::format("{}:{}:{} ", m.find("name")->as_string(),
                             m.find("format")->as_string(), m.find("fileSize")->as_uint());
        // With 14-float rows this is "a.ply:ply:749 locked.ply:compressedPly:525 locked.spz:spz:9
        // ". The sizes of the locked files are known without opening them. The PLY whose header
        // could not be read is not counted as a direct one, although its content is.
        return got == "a.ply:ply:" + std::to_string(model_ply(7).size()) +
                           " locked.ply:compressedPly:" + std::to_string(model_ply(3).size()) +
                           " locked.spz:spz:9 "
                   ? std::string()
                   : got;
      }),
      "");
}

// A SOG bundle's meta file is read for its file list: one nobody may read ends the probe with
// the system's reason, as a failed read does.
TEST_F(Import, AnUnreadableSogMetaFileFailsTheProbeWithItsReadError) {
  write(dir / "bundle/meta.json", R"({"means":{"files":["m.webp"]}})");
  write(dir / "bundle/m.webp", "img");
  // Only the index is locked afterwards; the image keeps its mode. The failure expected below can
  // therefore come from nothing but the read of the index.
  ASSERT_TRUE(unprivileged::give(dir / "bundle"));
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "bundle/meta.json").c_str(), 0);
  EXPECT_EQ(unprivileged::run([&]() -> std::string {
              chosen = (dir / "bundle").string();
              auto selected =
                  call(table, "select_gaussian_import_source", obj(R"({"kind":"folder"})"));
              if (!selected.value.find("selectionId")) return "select: " + text_of(selected);
              auto a = call(table, "probe_gaussian_import",
                            obj(fmt::format(R"({{"selectionId":"{}"}})",
                                            selected.value.find("selectionId")->as_string())));
              // Unlike a locked single model, which is described from its metadata, a bundle
              // cannot be described without its list of files, so the error is the answer for the
              // whole folder.
              if (a.kind != Answer::Kind::Error) return "probe answered";
              return text_of(a);
            }),
            Error::io(IoError::from_errno(EACCES)).display());
}

// A model the user may not read is selected like any other: the selection reads nothing. The
// import fails where it first needs the file's bytes, with the system's reason.
TEST_F(Import, AnUnreadableModelIsSelectedAndFailsAtItsFirstRead) {
  write(dir / "garden/locked.ply", model_ply(3));
  ASSERT_TRUE(service.all());  // the task records, which the start asks, are theirs too
  ASSERT_TRUE(unprivileged::give(dir / "garden"));
  // The service's folder is handed over too, since starting an import first asks whether a task
  // runs, and reading those records must not be what fails.
  ASSERT_TRUE(unprivileged::give(dir / "svc"));
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "garden/locked.ply").c_str(), 0);
  EXPECT_EQ(unprivileged::run([&]() -> std::string {
              chosen = (dir / "garden/locked.ply").string();
              auto selected =
                  call(table, "select_gaussian_import_source", obj(R"({"kind":"file"})"));
              if (!selected.value.find("selectionId")) return "select: " + text_of(selected);
              auto probed = call(table, "probe_gaussian_import",
                                 obj(fmt::format(R"({{"selectionId":"{}"}})",
                                                 selected.value.find("selectionId")->as_string())));
              // The probe has to succeed for a single locked file as well; the refusal is expected
              // one step later, from `begin`.
              if (probed.kind != Answer::Kind::Value) return "probe: " + text_of(probed);
              auto begun = begin(probed.value);
              if (begun.kind != Answer::Kind::Error) return "begun";
              return text_of(begun);
            }),
            Error::io(IoError::from_errno(EACCES)).display());
  EXPECT_FALSE(controller.is_active());
}

TEST_F(Import, SelectionsAndProbesExpireAfterTenMinutes) {
  // The controller reads the time from this variable, so ten minutes pass by adding to it and no
  // test waits.
  auto t = Clock::now();
  controller.set_clock([&t] { return t; });
  write(dir / "m.ply", model_ply(2));
  const std::string selection = select(dir / "m.ply");
  const auto args = obj(fmt::format(R"({{"selectionId":"{}"}})", selection));
  // Exactly 600 s is still valid: the limit is passed only by more than ten minutes.
  t += 600s;
  auto probed = call(table, "probe_gaussian_import", args);
  ASSERT_EQ(probed.kind, Answer::Kind::Value) << text_of(probed);
  // The probe is now 601 s old and the selection 1201 s, so both are over the limit. Each is
  // refused with its own text, as the page holds the two ids separately.
  t += 601s;
  auto gone = call(table, "probe_gaussian_import", args);
  ASSERT_EQ(gone.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(gone), shown("导入选择已失效，请重新选择模型"));
  auto late = begin(probed.value);
  ASSERT_EQ(late.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(late), shown("导入分析已失效，请重新选择模型"));

  // Closing the dialog answers null as a value and not as an error, so the page can tell "nothing
  // chosen" from a failure.
  chosen.reset();
  auto cancelled = call(table, "select_gaussian_import_source", obj(R"({"kind":"folder"})"));
  ASSERT_EQ(cancelled.kind, Answer::Kind::Value);
  EXPECT_TRUE(cancelled.value.is_null());
  // A location the dialog names without a local path is refused, not taken for a cancel.
  chosen = "sftp://host/garden.ply";
  auto remote = call(table, "select_gaussian_import_source", obj(R"({"kind":"file"})"));
  ASSERT_EQ(remote.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(remote),
            shown("无法读取所选导入路径：sftp://host/garden.ply: not a local path"));
}

// A path typed or dropped on the page stands for the dialog's answer: no dialog opens, and it
// must be absolute and of the kind asked for before it becomes a selection.
TEST_F(Import, ATypedPathIsASelectionOnlyWhenItIsWhatTheDialogCouldAnswer) {
  write(dir / "src/typed.ply", model_ply(3));
  // Counts how often the dialog would have opened; the check at the end expects none, for the
  // refused paths as well.
  int dialogs = 0;
  controller.set_chooser([&dialogs](bool) -> Result<std::optional<std::string>> {
    ++dialogs;
    return std::optional<std::string>();
  });
  const std::string file = (dir / "src/typed.ply").string(), folder = (dir / "src").string();
  // The errors are fragments and are searched for within the answer, since the full text may hold
  // the path or the system's wording around them.
  struct Case {
    std::string kind, path, error;  // error empty: a selection
  } cases[] = {
      {"file", file, ""},
      {"folder", folder, ""},
      {"file", folder, "not a file"},
      {"folder", file, "not a folder"},
      {"file", "src/typed.ply", "not an absolute path"},
      {"file", (dir / "missing.ply").string(), "No such file"},
      {"file", "",
       "invalid args `path` for command `select_gaussian_import_source`: expected a path"},
      {"disk", file,
       "invalid args `kind` for command `select_gaussian_import_source`: unknown variant `disk`, "
       "expected one of `file`, `folder`"},
  };
  // Each path that is accepted is also probed and must give one model, which shows that a typed
  // selection leads on like one from the dialog. For the folder that is the typed.ply inside it.
  for (const auto& c : cases) {
    json::Value args = json::Value::object();
    args.set("kind", json::Value(c.kind));
    args.set("path", json::Value(c.path));
    auto a = call(table, "select_gaussian_import_source", args);
    if (c.error.empty()) {
      ASSERT_EQ(a.kind, Answer::Kind::Value) << c.path << ": " << text_of(a);
      ASSERT_TRUE(a.value.find("selectionId")) << a.value.dump();
      auto probed = call(
          table, "probe_gaussian_import",
          obj(fmt::format(R"({{"selectionId":"{}"}})", a.value.find("selectionId")->as_string())));
      ASSERT_EQ(probed.kind, Answer::Kind::Value) << text_of(probed);
      EXPECT_EQ(probed.value.find("models")->size(), 1u) << c.path;
    } else {
      ASSERT_EQ(a.kind, Answer::Kind::Error) << c.kind << " " << c.path;
      EXPECT_NE(text_of(a).find(c.error), std::string::npos) << text_of(a);
    }
  }
  // The case with the empty path matters here: it is refused as an argument and does not fall back
  // to opening the dialog.
  EXPECT_EQ(dialogs, 0);
}

// A folder typed with a trailing "/" (or "/.") is named by its last component, and a project
// name of only white space, ideographic spaces too, takes the name the probe suggests.
TEST_F(Import, AFolderTypedWithATrailingSlashNamesTheProject) {
  write(dir / "garden/a.ply", model_ply(3));
  // With a trailing slash the last component of a path is empty, and with "/." it is a dot. Either
  // would give a project without a usable name if it were taken literally.
  for (const std::string tail : {"/", "/."}) {
    json::Value args = json::Value::object();
    args.set("kind", json::Value("folder"));
    args.set("path", json::Value((dir / "garden").string() + tail));
    auto selected = call(table, "select_gaussian_import_source", args);
    ASSERT_EQ(selected.kind, Answer::Kind::Value) << text_of(selected);
    EXPECT_EQ(selected.value.find("displayName")->as_string(), "garden") << tail;
    auto probed = call(table, "probe_gaussian_import",
                       obj(fmt::format(R"({{"selectionId":"{}"}})",
                                       selected.value.find("selectionId")->as_string())));
    ASSERT_EQ(probed.kind, Answer::Kind::Value) << text_of(probed);
    EXPECT_EQ(probed.value.find("suggestedName")->as_string(), "garden") << tail;
    // One project is enough to show the name, and a second import would find the folder "garden"
    // already taken.
    if (tail != "/") continue;
    const std::string id = begun(probed.value, "\u3000\t\u3000");
    auto done = complete(id, R"("splatCount":3,"shBands":0,"model":null)");
    ASSERT_EQ(done.kind, Answer::Kind::Value) << text_of(done);
    auto loaded = project::load_registered_project(done.value.find("id")->as_string());
    ASSERT_TRUE(loaded) << loaded.error().display();
    // The blank name was replaced before the folder was chosen, so the folder and the name in the
    // record agree.
    EXPECT_EQ(loaded->first, root / "garden");
    EXPECT_EQ(loaded->second.name, "garden");
  }
}

TEST_F(Import, DirectPlyBecomesACataloguedProjectAndRelinksToAMovedCopy) {
  // The size is 361 + 40,000 × 56 = 2,240,361 bytes, so the file spans two full pieces of
  // 1,024,000 bytes and a rest.
  const std::string bytes = model_ply(40000);  // more than one piece
  write(dir / "src/garden.ply", bytes);
  auto probed = probe(dir / "src/garden.ply");
  // The name is two spaces, which counts as none: the project below lands in "garden", after the
  // file.
  auto begun_answer = begin(probed, "  ");
  ASSERT_EQ(begun_answer.kind, Answer::Kind::Value) << text_of(begun_answer);
  const auto& info = begun_answer.value;
  EXPECT_FALSE(info.find("needsConversion")->as_bool());
  EXPECT_EQ(info.find("sourceSize")->as_uint(), bytes.size());
  const std::string id = info.find("importId")->as_string();

  // Reads: at most one piece whatever the length asked, from the offset given.
  auto first = read_chunk({{"x-tremozin-import-id", id}, {"x-tremozin-length", "5000000"}});
  ASSERT_EQ(first.kind, Answer::Kind::Bytes) << text_of(first);
  // Five million bytes were asked for and one piece came. The comparison is wrapped in EXPECT_TRUE
  // so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(first.bytes == bytes.substr(0, kPieceBytes));
  // A leading plus sign is accepted in the number, and without a length header a full piece is
  // returned. The offset is written out and must equal kPieceBytes for the comparison to hold.
  auto tail = read_chunk({{"x-tremozin-import-id", id}, {"x-tremozin-offset", "+1024000"}});
  ASSERT_EQ(tail.kind, Answer::Kind::Bytes);
  EXPECT_TRUE(tail.bytes == bytes.substr(kPieceBytes, kPieceBytes));
  // An offset beyond the end answers with no bytes and not with an error, so a reader that goes on
  // until it gets nothing ends cleanly.
  auto past = read_chunk({{"x-tremozin-import-id", id}, {"x-tremozin-offset", "99999999"}});
  ASSERT_EQ(past.kind, Answer::Kind::Bytes);
  EXPECT_EQ(past.bytes, "");
  // Headers that are present but unreadable are refused, never read as their defaults.
  const std::pair<std::map<std::string, std::string>, std::string> refusals[] = {
      {{{"x-tremozin-import-id", "nope"}}, "Gaussian 导入令牌无效"},
      {{}, "Gaussian 导入令牌无效"},
      {{{"x-tremozin-import-id", id}, {"x-tremozin-offset", "-1"}}, "导入读取偏移无效"},
      {{{"x-tremozin-import-id", id}, {"x-tremozin-import-file", "gärden.ply"}}, "导入文件名无效"},
      {{{"x-tremozin-import-id", id}, {"x-tremozin-import-file", "../garden.ply"}},
       "导入文件不在已授权清单中"},
      {{{"x-tremozin-import-id", crypto::uuid_v4()}}, "Gaussian 导入会话不存在或已结束"},
  };
  // The cases separate three situations: a token that is no token at all, a well-formed token of
  // no session, and a valid session with an unusable offset or file name. None of them ends the
  // session, as the completion below still succeeds with the same id.
  for (const auto& [headers, message] : refusals) {
    auto a = read_chunk(headers);
    ASSERT_EQ(a.kind, Answer::Kind::Error) << message;
    EXPECT_EQ(text_of(a), shown(message));
  }

  auto done = complete(id, R"("splatCount":40000,"shBands":0,"model":null)");
  ASSERT_EQ(done.kind, Answer::Kind::Value) << text_of(done);
  const std::string project_id = done.value.find("id")->as_string();
  auto loaded = project::load_registered_project(project_id);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const auto& [folder, metadata] = *loaded;
  // The folder takes the suggested name, because the blank name was treated as missing.
  EXPECT_EQ(folder, root / "garden");
  EXPECT_EQ(metadata.status, project::ProjectStatus::Completed);
  ASSERT_TRUE(metadata.imported && metadata.output);
  EXPECT_EQ(metadata.imported->source_fingerprint.sha256, crypto::sha256_hex(bytes));
  // The project holds its own copy of the model, not the user's file.
  EXPECT_EQ(metadata.imported->canonical_model_path, stdfs::path("cache/model.ply"));
  // The record keeps the model's path relative to the project, while the loaded output is
  // absolute. Both must lead to the same copy.
  EXPECT_EQ(metadata.output->final_ply, folder / "cache/model.ply");
  EXPECT_EQ(read(folder / "cache/model.ply"), bytes);
  EXPECT_EQ(metadata.output->splat_count, 40000u);
  EXPECT_EQ(staging_folders(), 0u);
  // A completion consumes its session, so the same id cannot create a second project.
  auto again = complete(id, R"("splatCount":0,"shBands":0)");
  ASSERT_EQ(again.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(again), shown("Gaussian 导入会话不存在或已结束"));

  // Relink: a moved copy is accepted; the same size with other content is not.
  write(dir / "moved/copy.ply", bytes);
  auto relinked = call(table, "relink_imported_project",
                       obj(fmt::format(R"({{"projectId":"{}","selectionId":"{}"}})", project_id,
                                       select(dir / "moved/copy.ply"))));
  ASSERT_EQ(relinked.kind, Answer::Kind::Value) << text_of(relinked);
  auto moved = project::load_registered_project(project_id);
  ASSERT_TRUE(moved);
  // The relink changes where the source is recorded, in both places that name it. The project's
  // own copy of the model is not involved.
  EXPECT_EQ(moved->second.source_path, stdfs::canonical(dir / "moved/copy.ply"));
  EXPECT_EQ(moved->second.imported->source_model_path, stdfs::canonical(dir / "moved/copy.ply"));

  std::string other = bytes;
  // Flips one bit of the last byte. The size stays the same, so only a comparison of the contents
  // can notice the difference.
  other.back() ^= 1;
  write(dir / "other.ply", other);
  // The record is saved before the attempt and compared byte for byte after it: a refused relink
  // must not have written anything, not even a new time.
  const std::string before = read(folder / "project.json");
  auto refused = call(table, "relink_imported_project",
                      obj(fmt::format(R"({{"projectId":"{}","selectionId":"{}"}})", project_id,
                                      select(dir / "other.ply"))));
  ASSERT_EQ(refused.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(refused), shown("所选文件与原导入模型的指纹不一致"));
  EXPECT_EQ(read(folder / "project.json"), before);
}

// Another user who can write into the folder of the model swaps it: for a link to a private
// file, or for another file. Swapped between the probe and the start, the import is refused;
// swapped once the import began, the page's reads, the fingerprint and the project's copy are
// all of the file that was opened, and the project's model stays as it was after the user's
// file changes again.
TEST_F(Import, AModelSwappedAfterItsProbeIsRefusedOrReadAsItWasOpened) {
  // The two models differ in size and in row count (300 and 7), so reading the wrong one shows in
  // the bytes, in the fingerprint and in the count.
  const std::string bytes = model_ply(300);
  const std::string secret = model_ply(7);
  write(dir / "elsewhere/private.ply", secret);
  const stdfs::path model = dir / "src/scene.ply";
  enum class Swap { Link, OtherFile };
  for (Swap swap : {Swap::Link, Swap::OtherFile}) {
    SCOPED_TRACE(swap == Swap::Link ? "link" : "other file");
    // The path is removed and made anew, never written over. An already opened file keeps its
    // content this way, which is the case the second half tests; writing into the existing file
    // would change what the import holds open.
    const auto plant = [&] {
      stdfs::remove(model);
      if (swap == Swap::Link)
        stdfs::create_symlink(dir / "elsewhere/private.ply", model);
      else
        write(model, secret);
    };
    // Before the start: refused, and no session or staging folder is left.
    write(model, bytes);
    auto probed = probe(model);
    plant();
    auto refused = begin(probed);
    // A link is refused when the file is opened, with a text that names the path. Another regular
    // file opens normally and is refused because it is not the file that was probed, hence the two
    // messages.
    ASSERT_EQ(refused.kind, Answer::Kind::Error);
    const ServiceError changed = fs::input_changed();
    EXPECT_EQ(text_of(refused),
              shown(swap == Swap::Link ? "无法打开导入文件 " + model.string() + "：" +
                                             changed.code + ": " + changed.message
                                       : "导入模型已发生变化，请重新选择模型"))
        << text_of(refused);
    EXPECT_FALSE(controller.is_active());
    EXPECT_EQ(staging_folders(), 0u);

    // After the start: only the opened file is read.
    write(model, bytes);
    const std::string id = begun(probe(model));
    plant();
    auto piece = read_chunk({{"x-tremozin-import-id", id}});
    ASSERT_EQ(piece.kind, Answer::Kind::Bytes) << text_of(piece);
    // The 17,159 bytes fit in one piece, so a single read without an offset returns the whole
    // model as it was opened.
    EXPECT_TRUE(piece.bytes == bytes);
    auto done = complete(id, R"("splatCount":300,"shBands":0)");
    ASSERT_EQ(done.kind, Answer::Kind::Value) << text_of(done);
    auto loaded = project::load_registered_project(done.value.find("id")->as_string());
    ASSERT_TRUE(loaded);
    // The second round imports the same name again, so the folder is taken from the record and not
    // assumed to be "scene".
    const auto& [folder, metadata] = *loaded;
    EXPECT_EQ(metadata.imported->source_fingerprint.sha256, crypto::sha256_hex(bytes));
    EXPECT_EQ(metadata.output->splat_count, 300u);
    EXPECT_EQ(read(folder / "cache/model.ply"), bytes);
    stdfs::remove(model);
    write(model, model_ply(1));
    // The path now leads to a third model. The project's bytes stay the same, so its model does
    // not depend on the user's path after the completion.
    EXPECT_EQ(read(folder / "cache/model.ply"), bytes);
  }
}

// The selection is where the path the user gave led, opened then: a model file or a folder of
// models swapped afterwards (for a link to this user's private model, or for another file) is
// refused as changed at the probe, before anything of it is read.
TEST_F(Import, AModelSwappedAfterItsSelectionIsRefused) {
  // One private model by itself and one in a folder of its own, so that a link can stand in for
  // either kind of selection.
  write(dir / "elsewhere/private.ply", model_ply(7));
  write(dir / "mine/models/private.ply", model_ply(7));
  struct Case {
    const char* what;
    bool folder;
    std::function<void(const stdfs::path&)> swap;
  };
  const Case cases[] = {
      {"a file, then a link to a private model", false,
       [&](const stdfs::path& p) {
         // The link has the same path as the selected file, so comparing paths would not notice
         // the change.
         stdfs::remove(p);
         stdfs::create_symlink(dir / "elsewhere/private.ply", p);
       }},
      {"a file, then another file", false,
       [&](const stdfs::path& p) {
         // A regular file at the same path, but a different one from the file the selection
         // opened.
         stdfs::remove(p);
         write(p, model_ply(7));
       }},
      {"a folder, then a link to a private folder", true,
       [&](const stdfs::path& p) {
         // The selected folder still exists under its new name; what changed is where its old path
         // leads.
         stdfs::rename(p, p.string() + "-aside");
         stdfs::create_directory_symlink(dir / "mine/models", p);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case keeps what an earlier swap left behind out of the next one.
    const stdfs::path folder = dir / fmt::format("theirs-{}", n++);
    const stdfs::path model = folder / "scene.ply";
    write(model, model_ply(300));
    const stdfs::path picked = c.folder ? folder : model;
    chosen = picked.string();
    auto selected = call(table, "select_gaussian_import_source",
                         obj(c.folder ? R"({"kind":"folder"})" : R"({"kind":"file"})"));
    ASSERT_EQ(selected.kind, Answer::Kind::Value) << text_of(selected);
    // The swap falls between the selection and the probe. The start is not reached here, as the
    // test before this one covers a swap after the probe.
    c.swap(picked);
    auto probed = call(table, "probe_gaussian_import",
                       obj(fmt::format(R"({{"selectionId":"{}"}})",
                                       selected.value.find("selectionId")->as_string())));
    ASSERT_EQ(probed.kind, Answer::Kind::Error) << text_of(probed);
    EXPECT_EQ(text_of(probed), shown("导入模型已发生变化，请重新选择模型"));
  }
  // A path through a link the user keeps is followed once, at the selection.
  write(dir / "real/scene.ply", model_ply(300));
  stdfs::create_directory_symlink(dir / "real", dir / "linked");
  // The link sits in the middle of the path and was there before the selection, so it is simply
  // where the user's path leads. Links are refused only when they appear after the choice.
  const json::Value through = probe(dir / "linked/scene.ply");
  ASSERT_TRUE(through.find("models"));
  EXPECT_EQ(through.find("models")->items().size(), 1u);
}

TEST_F(Import, ConvertedModelIsWrittenInOrderAndChecked) {
  write(dir / "src/c.ply", kCompressedPly);
  auto probed = probe(dir / "src/c.ply");
  // A model that needs conversion is read by the page, converted there and sent back in pieces.
  // The tests send the finished PLY directly, since the session sees only bytes and offsets.
  std::string id = begun(probed, "converted");
  const std::string ply = model_ply(3);

  const std::pair<std::map<std::string, std::string>, std::string> bad_offsets[] = {
      {{}, "导入写入偏移无效"},
      {{{"x-tremozin-offset", "-0"}}, "导入写入偏移无效"},
      {{{"x-tremozin-offset", " 0"}}, "导入写入偏移无效"},
      {{{"x-tremozin-offset", "0x10"}}, "导入写入偏移无效"},
      {{{"x-tremozin-offset", "18446744073709551616"}}, "导入写入偏移无效"},
      {{{"x-tremozin-offset", "5"}}, "导入转换分块顺序无效"},
  };
  // The forms with a sign, a space or a hex prefix are not read leniently, and
  // 18446744073709551616 is 2^64, one more than 64 bits hold. The 5 is a valid number but the
  // staged file is still empty, so it fails for the order instead.
  for (const auto& [headers, message] : bad_offsets) {
    auto a = write_chunk(id, headers, "x");
    ASSERT_EQ(a.kind, Answer::Kind::Error) << message;
    EXPECT_EQ(text_of(a), shown(message));
  }
  // One byte over the limit is enough for a refusal, and nothing of it is stored: the writes below
  // still start at 0.
  auto big = write_chunk(id, {{"x-tremozin-offset", "0"}}, std::string(kPieceBytes + 1, 'x'));
  ASSERT_EQ(big.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(big), shown("导入写入必须使用不超过 1 MiB 的原始二进制分块"));
  auto json_body = call(table, "write_gaussian_import_chunk", json::Value::object());
  ASSERT_EQ(json_body.kind, Answer::Kind::Error);

  // An empty piece is allowed and answers the length written so far, which stays 0. The next piece
  // therefore still belongs at offset 0.
  auto empty = write_chunk(id, {{"x-tremozin-offset", "+0"}}, "");
  ASSERT_EQ(empty.kind, Answer::Kind::Value) << text_of(empty);
  EXPECT_EQ(empty.value.as_uint(), 0u);
  auto head = write_chunk(id, {{"x-tremozin-offset", "+0"}}, ply.substr(0, 100));
  ASSERT_EQ(head.kind, Answer::Kind::Value) << text_of(head);
  // 100 bytes have been acknowledged, so the one offset accepted now is 100. A repeat of the first
  // piece is refused, and does not overwrite what is there.
  auto repeated = write_chunk(id, {{"x-tremozin-offset", "0"}}, ply.substr(0, 100));
  ASSERT_EQ(repeated.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(repeated), shown("导入转换分块顺序无效"));
  auto rest = write_chunk(id, {{"x-tremozin-offset", "100"}}, ply.substr(100));
  ASSERT_EQ(rest.kind, Answer::Kind::Value) << text_of(rest);
  // The answer is the total after the write, 525 bytes, and not the length of this piece.
  EXPECT_EQ(rest.value.as_uint(), ply.size());

  // A count other than the written file's fails, and the session's folders go.
  auto wrong = complete(id, R"("splatCount":4,"shBands":0)");
  ASSERT_EQ(wrong.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(wrong), shown("转换后的 Gaussian 数量与源模型不一致"));
  // A failed check at completion ends the session and leaves neither a staging folder nor a
  // project.
  EXPECT_EQ(staging_folders(), 0u);
  EXPECT_FALSE(stdfs::exists(root / "converted"));

  // Refusals of the completion request, each on a fresh session from the same probe.
  const std::pair<std::string, std::string> refusals[] = {
      {R"("splatCount":3,"shBands":0,"model":"2DgS")", "暂不支持 2D Gaussian Splatting 模型"},
      {R"("splatCount":3,"shBands":4)", "Gaussian 模型包含暂不支持的 SH 阶数"},
  };
  for (const auto& [rest_fields, message] : refusals) {
    // The completion that failed ended its session, so each round needs a new one. The probe stays
    // usable, and so does the project name.
    id = begun(probed, "converted");
    ASSERT_EQ(write_chunk(id, {{"x-tremozin-offset", "0"}}, ply).kind, Answer::Kind::Value);
    auto a = complete(id, rest_fields);
    ASSERT_EQ(a.kind, Answer::Kind::Error) << message;
    EXPECT_EQ(text_of(a), shown(message));
  }
  id = begun(probed, "converted");
  // A value of 256 is refused without ending the session: the write that follows uses the same id
  // and still starts at 0. Compare the 4 above, which is a readable number of bands that the
  // import does not support.
  auto out_of_range = complete(id, R"("splatCount":3,"shBands":256)");
  ASSERT_EQ(out_of_range.kind, Answer::Kind::Error);
  ASSERT_EQ(write_chunk(id, {{"x-tremozin-offset", "0"}}, ply).kind, Answer::Kind::Value);
  // A count of 0 is not compared with the file's three rows, unlike the 4 that failed above. The
  // model name is refused only when it is "2dgs" as a whole, in any case, so "2dgs-like" passes.
  auto done = complete(id, R"("splatCount":0,"shBands":3,"model":"2dgs-like")");
  ASSERT_EQ(done.kind, Answer::Kind::Value) << text_of(done);
  auto loaded = project::load_registered_project(done.value.find("id")->as_string());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(read(root / "converted/cache/model.ply") == ply);
  EXPECT_EQ(loaded->second.imported->canonical_model_path, stdfs::path("cache/model.ply"));
  EXPECT_EQ(loaded->second.imported->source_format, project::ImportedGaussianFormat::CompressedPly);
  EXPECT_EQ(loaded->second.output->final_ply, root / "converted/cache/model.ply");
}

// A file-size limit stops a piece's write part-way, as a full disk would: the staged file goes
// back to the acknowledged length and the page's resend of the same piece lands in place.
TEST_F(Import, APieceCutShortIsUndoneAndItsResendLandsInPlace) {
  write(dir / "src/c.ply", kCompressedPly);
  const std::string id = begun(probe(dir / "src/c.ply"), "resent");
  const std::string ply = model_ply(100);
  // The model is 359 + 100 × 56 = 5,959 bytes. It has to be well above the limit of 3,000 set
  // below, or the write would not be cut.
  ASSERT_GT(ply.size(), 5000u);
  ASSERT_EQ(write_chunk(id, {{"x-tremozin-offset", "0"}}, ply.substr(0, 2000)).kind,
            Answer::Kind::Value);
  stdfs::path staged;
  // The staging folder's name is not known to the test, so it is found by its prefix. The file
  // inside is where the acknowledged pieces collect.
  for (const auto& e : stdfs::directory_iterator(root))
    if (e.path().filename().string().starts_with(".import-"))
      staged = e.path() / "cache/model.ply.tmp";
  ASSERT_FALSE(staged.empty());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit sends SIGXFSZ, which by default ends the process. When it is ignored, the
  // write fails with an error code that the import can report.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // The staged file holds 2,000 bytes and may grow to 3,000, so the first 1,000 of the remaining
  // 3,959 bytes fit and the write stops in the middle. Only the soft limit is lowered, as an
  // unprivileged process could not raise the hard one again.
  limited.rlim_cur = 3000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto cut = write_chunk(id, {{"x-tremozin-offset", "2000"}}, ply.substr(2000));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit holds for every file this process writes, so it and the signal handler are restored
  // before the answer is checked; a failed ASSERT would leave the test with both still changed.
  std::signal(SIGXFSZ, previous);
  ASSERT_EQ(cut.kind, Answer::Kind::Error);
  EXPECT_NE(text_of(cut).find("File too large"), std::string::npos) << text_of(cut);
  // The part that did get through was cut off again. Without that, the file would be longer than
  // the count the page knows, and its resend at 2,000 would not fit.
  EXPECT_EQ(stdfs::file_size(staged), 2000u);

  auto resent = write_chunk(id, {{"x-tremozin-offset", "2000"}}, ply.substr(2000));
  ASSERT_EQ(resent.kind, Answer::Kind::Value) << text_of(resent);
  EXPECT_EQ(resent.value.as_uint(), ply.size());
  auto done = complete(id, R"("splatCount":100,"shBands":0)");
  ASSERT_EQ(done.kind, Answer::Kind::Value) << text_of(done);
  EXPECT_TRUE(read(root / "resent/cache/model.ply") == ply);
}

// The page's converted model must be exactly its header and rows: a byte more or less means the
// rows are not where the header says, and nothing is created.
TEST_F(Import, CompletionRefusesAConvertedModelOfAnyOtherLength) {
  write(dir / "src/c.ply", kCompressedPly);
  auto probed = probe(dir / "src/c.ply");
  const std::string ply = model_ply(100);
  const std::string prefix = "第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian PLY：";
  // 500 bytes too many and one byte too few. Each has its own message, and both come with the
  // correct splat count, so it is the length that is refused.
  const std::pair<std::string, std::string> cases[] = {
      {ply + std::string(500, '\0'), prefix + "PLY data length mismatch"},
      {ply.substr(0, ply.size() - 1), prefix + "PLY 数据不完整"},
  };
  for (const auto& [bytes, message] : cases) {
    // The name is the same in both rounds: the refused completion must not keep it reserved.
    const std::string id = begun(probed, "wrong-length");
    ASSERT_EQ(write_chunk(id, {{"x-tremozin-offset", "0"}}, bytes).kind, Answer::Kind::Value);
    auto a = complete(id, R"("splatCount":100,"shBands":0)");
    ASSERT_EQ(a.kind, Answer::Kind::Error) << message;
    EXPECT_EQ(text_of(a), shown(message));
    EXPECT_EQ(staging_folders(), 0u);
    EXPECT_FALSE(stdfs::exists(root / "wrong-length"));
  }
  // The folder being absent is not the whole check. The overview must not list the project either,
  // as an entry without a folder would show up there.
  auto overview = project::get_overview();
  ASSERT_TRUE(overview) << overview.error().display();
  EXPECT_EQ(overview->to_json().dump().find("wrong-length"), std::string::npos);
}

// A Gaussian PLY whose header claims rows the file does not hold is a damaged model: offered
// beside others it is left out, and alone it is refused, so no project is ever made of it.
TEST_F(Import, AModelWhoseRowsAreNotInTheFileIsNeverOffered) {
  std::string lying = model_ply(1);
  // The line searched for is 17 characters long with its newline, which is the length replaced
  // below. The text has to match what model_ply writes for one row.
  const size_t at = lying.find("element vertex 1\n");
  lying.replace(at, 17, "element vertex 2147483648\n");
  // The header now claims 2^31 rows of 56 bytes, about 120 GB, and is itself 366 bytes long. The
  // file is padded to 600 bytes, so the header is whole and what follows holds four rows at most.
  lying.resize(600, '\0');
  write(dir / "src/lying.ply", lying);
  write(dir / "src/good.ply", model_ply(3));

  auto both = probe(dir / "src");
  // The damaged file is dropped from the list without an error, since the folder still has a model
  // to offer.
  ASSERT_EQ(both.find("models")->items().size(), 1u) << both.dump();
  EXPECT_EQ(both.find("models")->items()[0].find("name")->as_string(), "good.ply");

  auto alone = call(table, "probe_gaussian_import",
                    obj(fmt::format(R"({{"selectionId":"{}"}})", select(dir / "src/lying.ply"))));
  // With nothing else to offer, the reason is reported and starts with the file's name.
  ASSERT_EQ(alone.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(alone),
            shown("lying.ply：第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian "
                  "PLY：PLY 数据不完整"));
  EXPECT_EQ(staging_folders(), 0u);
  EXPECT_FALSE(stdfs::exists(root / "lying"));
}

TEST_F(Import, ConvertedOutputIsCappedBySourceSize) {
  // A converted model may be 32 times its source; the floor is lowered to show the cap.
  controller.set_conversion_floor(0);
  write(dir / "src/c.ply", kCompressedPly);
  // The source is 88 bytes long, so the cap is 2,816 bytes.
  const uint64_t cap = 32 * kCompressedPly.size();
  const std::string id = begun(probe(dir / "src/c.ply"));
  // The content is not looked at while pieces arrive, so plain filler will do. Exactly the cap is
  // accepted, and a single byte after it is refused.
  auto filled = write_chunk(id, {{"x-tremozin-offset", "0"}}, std::string(cap, 'x'));
  ASSERT_EQ(filled.kind, Answer::Kind::Value) << text_of(filled);
  auto over = write_chunk(id, {{"x-tremozin-offset", std::to_string(cap)}}, "y");
  ASSERT_EQ(over.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(over), shown("导入写入超过源模型允许的大小"));
}

TEST_F(Import, SogPiecesAreReadByNameFromTheBundleOnly) {
  write(dir / "bundle/meta.json", R"({"means":{"files":["img/m.webp"]},"sh":"s.webp"})");
  write(dir / "bundle/img/m.webp", "means-bytes");
  write(dir / "bundle/s.webp", "sh-bytes");
  write(dir / "other.webp", "outside");
  const std::string id = begun(probe(dir / "bundle/meta.json"));
  // A piece is found by the path in the index, by that path with a backslash, or by its bare file
  // name. An empty name stands for the index itself.
  const std::pair<std::string, std::string> reads[] = {
      {"img/m.webp", "means-bytes"},
      {"img\\m.webp", "means-bytes"},
      {"m.webp", "means-bytes"},
      {"s.webp", "sh-bytes"},
      {"", read(dir / "bundle/meta.json")},
  };
  for (const auto& [name, bytes] : reads) {
    auto a = this->read_chunk({{"x-tremozin-import-id", id}, {"x-tremozin-import-file", name}});
    ASSERT_EQ(a.kind, Answer::Kind::Bytes) << name << text_of(a);
    EXPECT_TRUE(a.bytes == bytes) << name;
  }
  // The fault is set for the read job alone and lifted after one call. The next read is answered
  // by the list check and not by the fault, so the session has survived the lost job.
  pool::set_job_fault([](std::string_view name) {
    if (name == kImportReadJob) throw std::runtime_error("read worker lost");
  });
  auto unread = this->read_chunk({{"x-tremozin-import-id", id}});
  pool::set_job_fault({});
  ASSERT_EQ(unread.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(unread), shown("read worker lost"));
  // The file exists next to the bundle, so the refusal comes from its not being on the list.
  auto outside =
      this->read_chunk({{"x-tremozin-import-id", id}, {"x-tremozin-import-file", "../other.webp"}});
  ASSERT_EQ(outside.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(outside), shown("导入文件不在已授权清单中"));
}

// A chunk's write, the completion's file work and a relink's hashing are blocking jobs: a lost
// one fails its command with the failure's text, and what it would have changed stays as it was.
TEST_F(Import, ALostWriteCompletionOrRelinkJobAnswersItsText) {
  // Clears the fault when the test ends, also when an ASSERT returns early. Otherwise the fault
  // would stay set for the tests that follow.
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  auto lose = [](std::string_view job) {
    // The name is captured by value because the hook outlives this call. It is a view, so the text
    // must live longer still, as the job name constants do.
    pool::set_job_fault([job](std::string_view name) {
      if (name == job) throw std::runtime_error("worker lost");
    });
  };
  write(dir / "src/c.ply", kCompressedPly);
  const std::string id = begun(probe(dir / "src/c.ply"), "lost");
  const std::string ply = model_ply(3);
  lose(kImportWriteJob);
  auto unwritten = write_chunk(id, {{"x-tremozin-offset", "0"}}, ply);
  pool::set_job_fault({});
  ASSERT_EQ(unwritten.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(unwritten), shown("worker lost"));
  // The count did not move: the page's resend lands at the same offset.
  auto resent = write_chunk(id, {{"x-tremozin-offset", "0"}}, ply);
  ASSERT_EQ(resent.kind, Answer::Kind::Value) << text_of(resent);

  lose(kImportCompleteJob);
  // A lost completion ends the session and removes its folders, while the lost write above left
  // the session open for a resend.
  auto incomplete = complete(id, R"("splatCount":3,"shBands":0)");
  pool::set_job_fault({});
  ASSERT_EQ(incomplete.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(incomplete), shown("worker lost"));
  EXPECT_EQ(staging_folders(), 0u);
  EXPECT_FALSE(stdfs::exists(root / "lost"));

  const std::string bytes = model_ply(5);
  write(dir / "src/garden.ply", bytes);
  // This start also shows that the lost completion released the controller, which allows one
  // import at a time.
  auto done = complete(begun(probe(dir / "src/garden.ply")), R"("splatCount":5,"shBands":0)");
  ASSERT_EQ(done.kind, Answer::Kind::Value) << text_of(done);
  const std::string project_id = done.value.find("id")->as_string();
  auto loaded = project::load_registered_project(project_id);
  ASSERT_TRUE(loaded) << loaded.error().display();
  write(dir / "moved/copy.ply", bytes);
  // The selection is made before the fault is set, so that the relink is the one command that can
  // fail.
  const std::string selection = select(dir / "moved/copy.ply");
  const std::string before = read(loaded->first / "project.json");
  lose(kImportRelinkJob);
  auto unlinked =
      call(table, "relink_imported_project",
           obj(fmt::format(R"({{"projectId":"{}","selectionId":"{}"}})", project_id, selection)));
  pool::set_job_fault({});
  ASSERT_EQ(unlinked.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(unlinked), shown("worker lost"));
  EXPECT_EQ(read(loaded->first / "project.json"), before);
}

TEST_F(Import, CancelEndsOnlyItsOwnSession) {
  write(dir / "c.ply", kCompressedPly);
  auto probed = probe(dir / "c.ply");
  const std::string id = begun(probed);
  ASSERT_EQ(staging_folders(), 1u);
  auto other = call(table, "cancel_gaussian_import",
                    obj(fmt::format(R"({{"importId":"{}"}})", crypto::uuid_v4())));
  // A cancel with an unknown id answers normally, so a page may cancel twice. The next start shows
  // that it did not end the session that is open.
  ASSERT_EQ(other.kind, Answer::Kind::Value);
  auto second = begin(probed);
  ASSERT_EQ(second.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(second), shown("已有 Gaussian 导入正在进行"));

  ASSERT_EQ(
      call(table, "cancel_gaussian_import", obj(fmt::format(R"({{"importId":"{}"}})", id))).kind,
      Answer::Kind::Value);
  // The folder is already gone when the cancel answers; no later cleanup is needed.
  EXPECT_EQ(staging_folders(), 0u);
  auto stale = read_chunk({{"x-tremozin-import-id", id}});
  ASSERT_EQ(stale.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(stale), shown("Gaussian 导入会话不存在或已结束"));
  EXPECT_FALSE(begun(probed).empty());  // the same probe begins again
}

TEST_F(Import, RacingBeginsGiveOneSession) {
  write(dir / "c.ply", kCompressedPly);
  const auto probed = probe(dir / "c.ply");
  std::vector<std::future<Answer>> racing;
  // Four real threads send the same request. They use `begin` and not `begun`, because three
  // refusals are the expected outcome and not a failure.
  for (int i = 0; i < 4; ++i)
    racing.push_back(std::async(std::launch::async, [&] { return begin(probed); }));
  int sessions = 0;
  for (auto& f : racing) {
    auto a = f.get();
    if (a.kind == Answer::Kind::Value)
      ++sessions;
    else
      EXPECT_EQ(text_of(a), shown("已有 Gaussian 导入正在进行"));
  }
  EXPECT_EQ(sessions, 1);
  // The starts that lost must not leave a staging folder behind, so the one folder belongs to the
  // session that won.
  EXPECT_EQ(staging_folders(), 1u);
}

TEST_F(Import, CompletionNeverRemovesAFolderThatTookItsName) {
  write(dir / "src/taken.ply", model_ply(2));
  const std::string id = begun(probe(dir / "src/taken.ply"));
  // Another project takes the reserved name while the page converts.
  write(root / "taken/project.json", "someone else's");
  auto a = complete(id, R"("splatCount":2,"shBands":0)");
  // The import fails instead of moving into the folder that now exists. Its cleanup removes its
  // own staging folder and leaves the other project's file as it was.
  ASSERT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_EQ(read(root / "taken/project.json"), "someone else's");
  EXPECT_EQ(staging_folders(), 0u);
}

TEST_F(Import, ImportsAndGenerationStartsExcludeEachOther) {
  auto t = Clock::now();
  controller.set_clock([&t] { return t; });
  // The content does not matter, as the scripted run takes the place of the real work.
  write(dir / "walk.mp4", "not really a video");
  auto created = call(table, "create_gui_task",
                      obj(fmt::format(R"({{"path":{},"quality":"fast","projectsRoot":{}}})",
                                      json::Value((dir / "walk.mp4").string()).dump(),
                                      json::Value(root.string()).dump())));
  ASSERT_EQ(created.kind, Answer::Kind::Value) << text_of(created);
  const std::string task = created.value.find("task_id")->as_string();
  const auto start_args = obj(fmt::format(R"({{"taskId":"{}"}})", task));

  write(dir / "m.ply", model_ply(2));
  auto probed = probe(dir / "m.ply");
  // The import is open from here until the page is loaded again, and the starts in between must be
  // refused.
  ASSERT_FALSE(begun(probed).empty());
  auto busy = call(table, "start_gui_task", start_args);
  ASSERT_EQ(busy.kind, Answer::Kind::Error);
  EXPECT_EQ(busy.value.find("code")->as_string(), "TASK_BUSY");
  EXPECT_EQ(busy.value.find("message")->as_string(), kBusyStartText);
  auto pipeline = call(table, "start_pipeline",
                       obj(fmt::format(R"({{"path":{},"quality":"fast","projectsRoot":{}}})",
                                       json::Value((dir / "walk.mp4").string()).dump(),
                                       json::Value(root.string()).dump())));
  ASSERT_EQ(pipeline.kind, Answer::Kind::Error);
  // This command wraps the refusal in a text of its own, so it is searched for the shared sentence
  // and not compared as a whole.
  EXPECT_NE(pipeline.value.dump().find(std::string(kBusyStartText)), std::string::npos);
  // The admission comes before the workspace id is read: a bad one gets the same answer.
  auto bad_id = call(table, "start_pipeline", walk_args(R"(,"workspaceTaskId":"")"));
  ASSERT_EQ(bad_id.kind, Answer::Kind::Error);
  EXPECT_EQ(bad_id.value.find("message")->as_string(),
            "外部进程执行失败：" + std::string(kBusyStartText));
  // A resume says it is the resume that waits.
  auto resume = call(table, "resume_gui_task",
                     obj(R"({"projectId":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11"})"));
  ASSERT_EQ(resume.kind, Answer::Kind::Error);
  EXPECT_EQ(resume.value.find("message")->as_string(), kBusyResumeText);
  // A refused start keeps the task the window created.
  ASSERT_TRUE(service.get(task));
  EXPECT_EQ(service.get(task)->status, tasks::TaskStatus::Created);

  // The page that ran the import loads again: the import is gone and the start goes through.
  controller.page_loaded();
  EXPECT_EQ(staging_folders(), 0u);
  auto again = call(table, "create_gui_task",
                    obj(fmt::format(R"({{"path":{},"quality":"fast","projectsRoot":{}}})",
                                    json::Value((dir / "walk.mp4").string()).dump(),
                                    json::Value(root.string()).dump())));
  ASSERT_EQ(again.kind, Answer::Kind::Value) << text_of(again);
  const std::string next = again.value.find("task_id")->as_string();
  auto started = call(table, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", next)));
  ASSERT_EQ(started.kind, Answer::Kind::Value) << text_of(started);
  // The same rule in the other direction: a running task refuses an import. The run blocks until
  // it is cancelled, so it cannot have ended before this check.
  auto refused = begin(probed);
  ASSERT_EQ(refused.kind, Answer::Kind::Error);
  EXPECT_EQ(text_of(refused), shown("已有生成任务正在运行，请等待完成后再导入"));
  ASSERT_TRUE(service.get(next)->run_id);
  ASSERT_TRUE(service.cancel(next, *service.get(next)->run_id));
  // The service must report no running task before the next import begins, or that start would be
  // refused as the one above was.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       service.running() && *service.running() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);

  // An import whose page stopped calling is abandoned after the idle limit.
  const std::string id = begun(probed);
  t += kSessionIdleLimit;
  // At exactly the limit the session is still there, and one second later it is gone. Asking
  // whether it is active does not count as a call from the page, or this check would have
  // prolonged it.
  EXPECT_TRUE(controller.is_active());
  t += 1s;
  EXPECT_FALSE(controller.is_active());
  auto stale = read_chunk({{"x-tremozin-import-id", id}});
  EXPECT_EQ(text_of(stale), shown("Gaussian 导入会话不存在或已结束"));
}

// An agent's start waits for no import either: the MCP server's start_task and resume_task take
// the same admission as the window's starts and answer with the same refusal.
TEST_F(Import, AnAgentsStartsWaitForTheImportAsTheWindowsDo) {
  write(dir / "walk.mp4", "not really a video");
  auto created = call(table, "create_gui_task", walk_args());
  ASSERT_EQ(created.kind, Answer::Kind::Value) << text_of(created);
  const std::string task = created.value.find("task_id")->as_string();

  // The server gets the same service and the same controller as the command table. That sharing is
  // what lets an import begun in the window refuse an agent's start.
  mcp::McpTools tools;
  tools.settings.enabled = true;
  tools.settings.input_roots = {stdfs::canonical(dir)};
  tools.tasks = service;
  tools.imports = &controller;
  tools.engine_paths = [] {
    return engines::EnginePaths::from_root(std::string(TZ_BINARY_DIR) + "/engines");
  };
  std::unique_ptr<mcp::Endpoint> endpoint;
  uint16_t port = 0;
  // The first port depends on the process id, so test programs running side by side mostly begin
  // at different ones. A port that cannot be opened is skipped and the next is tried.
  for (port = static_cast<uint16_t>(45000 + ::getpid() % 2000); !endpoint; ++port)
    if (auto e = mcp::Endpoint::start(tools, port)) endpoint = std::move(*e);
  // The loop's increment also runs after the round that succeeded. If 45011 was opened, the
  // variable stands at 45012 here and goes back by one.
  --port;
  // Calls one tool over HTTP and returns its structured content. Any step that fails gives a null
  // value, so the callers' checks fail with a readable text and do not dereference a missing
  // member.
  auto tool = [&](std::string_view name, std::string_view arguments) {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Post("/mcp",
                         fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                     R"("params":{{"name":"{}","arguments":{}}}}})",
                                     name, arguments),
                         "application/json");
    EXPECT_TRUE(r && r->status == 200) << name;
    if (!r) return json::Value();
    auto answer = json::parse(r->body);
    const json::Value* result = answer ? answer->find("result") : nullptr;
    const json::Value* content = result ? result->find("structuredContent") : nullptr;
    return content ? *content : json::Value();
  };
  // Turns an error into "code message" for a single comparison. An accepted call becomes a marked
  // text with the whole content, so an unexpected success is visible in the failure.
  auto refusal = [](const json::Value& content) -> std::string {
    const json::Value* error = content.is_object() ? content.find("error") : nullptr;
    if (!error) return "<accepted: " + content.dump() + ">";
    return error->find("code")->as_string() + " " + error->find("message")->as_string();
  };

  write(dir / "m.ply", model_ply(2));
  auto probed = probe(dir / "m.ply");
  ASSERT_FALSE(begun(probed).empty());
  const std::string start = fmt::format(R"({{"task_id":"{}"}})", task);
  EXPECT_EQ(refusal(tool("start_task", start)), "TASK_BUSY " + std::string(kBusyStartText));
  // The run id is a random one that belongs to no run. The answer is still the busy refusal, so
  // the admission comes before the run id is checked.
  EXPECT_EQ(refusal(tool("resume_task", fmt::format(R"({{"task_id":"{}","expected_run_id":"{}"}})",
                                                    task, crypto::uuid_v4()))),
            "TASK_BUSY " + std::string(kBusyResumeText));
  ASSERT_TRUE(service.get(task));
  EXPECT_EQ(tasks::to_json_string(service.get(task)->status), "created");
  // The refused start left no trace on the task: it is still only created, and no GPU has been
  // chosen for it.
  EXPECT_FALSE(service.get(task)->gpu_selection);

  // Without the import the same start runs.
  controller.page_loaded();
  auto accepted = tool("start_task", start);
  ASSERT_NE(accepted.find("accepted"), nullptr) << accepted.dump();
  // The task now runs until it is cancelled, which TearDown does. The endpoint is local to the
  // test and is gone by then.
  EXPECT_TRUE(accepted.find("accepted")->as_bool());
}

}  // namespace
}  // namespace tz::app::imports
