/*
 * Checks the text of the desktop entry, its installation with the icon, and the choice of the data
 * folder. The text is compared literally and also read back through GLib, so that a wrong escape
 * shows as an extra key or a changed argument. The installation tests run in a temporary folder
 * that stands in for the user's and the system's locations. The last test changes the process
 * environment and puts it back.
 */
#include "app/shell/desktop_entry.h"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tz::app::shell {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program a desktop reads back from an entry: GLib's key-file reader, then the argument
// splitting of the Exec value.
std::vector<std::string> read_back_exec(const std::string& entry, gsize* key_count) {
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(
      g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
  // Only the count is wanted, so the list of names is freed at once.
  gchar** keys = g_key_file_get_keys(file, "Desktop Entry", key_count, nullptr);
  g_strfreev(keys);
  // This undoes the key file's own escapes, and g_shell_parse_argv then undoes the quoting:
  // `"/x/\\$HOME/q"` in the file becomes `"/x/\$HOME/q"`, then /x/$HOME/q.
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  std::vector<std::string> argv;
  gchar** parsed = nullptr;
  gint argc = 0;
  // A missing or unparsable Exec leaves argv empty and `parsed` null, which g_strfreev accepts.
  if (exec && g_shell_parse_argv(exec, &argc, &parsed, nullptr))
    for (gint i = 0; i < argc; ++i) argv.emplace_back(parsed[i]);
  g_strfreev(parsed);
  g_free(exec);
  g_key_file_free(file);
  return argv;
}

TEST(DesktopEntry, ExecIsEscapedSoThatNoPathAddsArgumentsOrKeys) {
  struct Case {
    std::string path;
    // The line as it stands in the file, before any unescaping. One backslash in the path is four
    // here, because the quoting doubles it and the key file's escaping doubles it again.
    std::string exec_line;
  };
  const Case cases[] = {
      {"/opt/q/quintavor", R"(Exec="/opt/q/quintavor")"},
      {"/home/a b/quintavor", R"(Exec="/home/a b/quintavor")"},
      {"/x/\"; rm -rf ~; \"/q", R"(Exec="/x/\\"; rm -rf ~; \\"/q")"},
      {"/x/`id`/q", R"(Exec="/x/\\`id\\`/q")"},
      {"/x/$HOME/q", R"(Exec="/x/\\$HOME/q")"},
      {"/x/back\\slash/q", R"(Exec="/x/back\\\\slash/q")"},
      {"/x/%f/q", R"(Exec="/x/%%f/q")"},
      {"/x/line\nExec=evil/q", R"(Exec="/x/line\nExec=evil/q")"},
      {"/x/tab\there/q", R"(Exec="/x/tab\there/q")"},
  };
  for (const auto& c : cases) {
    const std::string entry = main_desktop_entry("q", c.path, "/icons/quintavor.png");
    // The line breaks on both sides make this match a whole line, not a part of a longer one.
    EXPECT_NE(entry.find("\n" + c.exec_line + "\n"), std::string::npos) << entry;
    gsize keys = 0;
    auto argv = read_back_exec(entry, &keys);
    EXPECT_EQ(keys, 8u) << c.path;  // no key added
    ASSERT_EQ(argv.size(), 1u) << c.path;
    // A field code "%%" is the desktop's own escape; everything else reads back as the path.
    std::string expected = c.path;
    // Steps over both signs, or the search would find the one just inserted again without end:
    // /x/%f/q becomes /x/%%f/q.
    for (size_t at = expected.find('%'); at != std::string::npos; at = expected.find('%', at + 2))
      expected.insert(at, "%");
    EXPECT_EQ(argv[0], expected);
  }
}

TEST(DesktopEntry, TheEntryHasItsNineLines) {
  EXPECT_EQ(main_desktop_entry("quintavor", "/opt/q/quintavor", "/d/quintavor.png"),
            "[Desktop Entry]\nType=Application\nName=Quintavor\n"
            "Comment=Gaussian splats on your own PC\nExec=\"/opt/q/quintavor\"\n"
            "Icon=/d/quintavor.png\nTerminal=false\nNoDisplay=true\nStartupWMClass=quintavor\n");
  // A program name with a line break cannot start a key of its own either.
  const std::string entry = main_desktop_entry("q\nHidden=true", "/q", "/i\nX=1");
  gsize keys = 0;
  read_back_exec(entry, &keys);
  // Unescaped, the two line breaks would add the keys Hidden and X and make it ten.
  EXPECT_EQ(keys, 8u);
}

class EntryInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; leftovers under the
    // same id are removed first.
    dir_ = stdfs::temp_directory_path() / fmt::format("desktop-entry-{}", ::getpid());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "system");
    // The program itself is never created, as the tests look only at its path in the entry. The
    // space in the folder name makes the quoting matter.
    where_.executable = dir_ / "bin dir" / "quintavor";
    where_.data_home = dir_ / "data";
    where_.system_applications = dir_ / "system";
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path entry() const { return dir_ / "data" / "applications" / "quintavor.desktop"; }
  stdfs::path icon() const { return dir_ / "local" / "quintavor.png"; }

  stdfs::path dir_;
  EntryLocations where_;
};

TEST_F(EntryInstall, WritesIconAndEntryByteIdenticallyOnEveryStart) {
  install_desktop_entry(dir_ / "local", where_);
  const std::string first = read(entry());
  EXPECT_EQ(read(icon()), std::string(icon_png()));
  EXPECT_NE(first.find("Exec=\"" + where_.executable.string() + "\"\n"), std::string::npos);
  EXPECT_NE(first.find("Icon=" + icon().string() + "\n"), std::string::npos);
  install_desktop_entry(dir_ / "local", where_);
  EXPECT_EQ(read(entry()), first);
}

TEST_F(EntryInstall, ASystemEntryOfTheSameNameSuppressesBoth) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // installation looks for it.
  std::ofstream(dir_ / "system" / "quintavor.desktop") << "[Desktop Entry]\n";
  stdfs::create_directories(entry().parent_path());
  // A text that no installation writes, so that both a rewrite and a removal would show.
  std::ofstream(entry()) << "older";
  install_desktop_entry(dir_ / "local", where_);
  EXPECT_EQ(read(entry()), "older");
  EXPECT_FALSE(stdfs::exists(icon()));
}

TEST_F(EntryInstall, WithoutADataHomeNothingIsWrittenNotEvenTheIcon) {
  where_.data_home.reset();
  install_desktop_entry(dir_ / "local", where_);
  EXPECT_FALSE(stdfs::exists(dir_ / "local"));
}

TEST_F(EntryInstall, AnApplicationsFolderThatCannotBeMadeKeepsTheIconOnly) {
  stdfs::create_directories(dir_ / "data");
  // A regular file at the folder's name makes creating the folder fail even for root, whom
  // permissions would not stop.
  std::ofstream(dir_ / "data" / "applications") << "a file in the way";
  install_desktop_entry(dir_ / "local", where_);
  EXPECT_TRUE(stdfs::exists(icon()));
  EXPECT_TRUE(stdfs::is_regular_file(dir_ / "data" / "applications"));
}

// The entry goes into the user's applications folder only when that folder is the user's alone,
// as a new file that replaces whatever was at its name, never written through a link left there.
TEST_F(EntryInstall, TheEntryGoesOnlyIntoTheUsersOwnFolderNeverThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed";
  const stdfs::path notes = dir_ / "notes.txt";
  std::ofstream(notes) << "the user's notes";
  ::chmod(notes.c_str(), 0600);
  stdfs::create_directories(entry().parent_path());
  // With 0777 others can write to the folder, so the link must stay as it is; with 0700 a regular
  // file must take its place.
  for (const mode_t mode : {mode_t{0777}, mode_t{0700}}) {
    SCOPED_TRACE(mode);
    ::chmod(entry().parent_path().c_str(), mode);
    // Removes what the previous pass left at the name; for a link that is the link itself, not the
    // notes.
    stdfs::remove(entry());
    stdfs::create_symlink(notes, entry());
    if (mode == 0777) {
      // lchown changes the owner of the link and not of the notes, as if another user had left it
      // there.
      ASSERT_EQ(::lchown(entry().c_str(), 65534, 65534), 0);
    }
    install_desktop_entry(dir_ / "local", where_);
    EXPECT_EQ(read(notes), "the user's notes");
    struct stat st {};
    // Changing the mode through the link would show here even if the text were untouched.
    ASSERT_EQ(::lstat(notes.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (mode == 0777) {
      EXPECT_EQ(stdfs::read_symlink(entry()), notes);
    } else {
      // lstat looks at the name itself; stat would follow a remaining link and report the notes as
      // a regular file.
      ASSERT_EQ(::lstat(entry().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_TRUE(read(entry()).starts_with("[Desktop Entry]\n"));
    }
  }
}

TEST(EntryDataHome, XdgDataHomeCountsOnlyWhenAbsolute) {
  const char* old_xdg = getenv("XDG_DATA_HOME");
  const char* old_home = getenv("HOME");
  // Copied, because the setenv and unsetenv calls below can invalidate the pointers from getenv.
  const std::optional<std::string> saved_xdg =
      old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  const std::optional<std::string> saved_home =
      old_home ? std::optional<std::string>(old_home) : std::nullopt;
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"/x/data", "/h", "/x/data"},
                        {nullptr, "/h", "/h/.local/share"},
                        {"", "/h", "/h/.local/share"},
                        {"relative", "/h", "/h/.local/share"},
                        {nullptr, nullptr, std::nullopt}};
  for (const auto& c : cases) {
    // Both variables are set or unset for each row, so nothing carries over from the row before.
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    auto home = entry_data_home();
    EXPECT_EQ(home ? std::optional<std::string>(home->string()) : std::nullopt, c.expected)
        << (c.xdg ? c.xdg : "(unset)");
  }
  // Reached even when a row fails, since EXPECT_EQ does not leave the test.
  saved_xdg ? setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1) : unsetenv("XDG_DATA_HOME");
  saved_home ? setenv("HOME", saved_home->c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace tz::app::shell
