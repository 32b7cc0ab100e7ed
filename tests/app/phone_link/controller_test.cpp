// The controller's status pieces: the LAN address list, the pairing QR code's geometry and the
// pairing code's life across starts, stops and new-code commands.
#include "app/phone_link/controller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "app/phone_link/api/api.h"
#include "app/phone_link/state/store.h"
#include "core/records/crypto.h"

namespace tz::app::phone_link {
namespace {

namespace stdfs = std::filesystem;

uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(PhoneLinkHosts, OrderDeduplicationCapAndPrivateRanges) {
  struct Case {
    std::vector<const char*> addresses;
    std::string hosts;
  } cases[] = {
      {{"10.0.0.5", "192.168.1.20", "172.16.0.3"}, "192.168.1.20 10.0.0.5 172.16.0.3"},
      // Numeric, not textual, order within a group; 192 first whatever its second octet.
      {{"10.0.0.10", "10.0.0.9", "192.168.10.1", "192.168.9.1"},
       "192.168.9.1 192.168.10.1 10.0.0.9 10.0.0.10"},
      // The same address on two interfaces, also when others sort between the copies' places.
      {{"192.168.1.20", "10.0.0.1", "192.168.1.20"}, "192.168.1.20 10.0.0.1"},
      // Loopback, link-local, public, and the neighbours of the private ranges are dropped.
      {{"127.0.0.1", "169.254.1.1", "8.8.8.8", "172.15.255.255", "172.32.0.1", "192.169.0.1",
        "11.0.0.1", "100.64.0.1"},
       ""},
      {{"172.31.255.255", "172.16.0.0", "10.255.255.255"},
       "10.255.255.255 172.16.0.0 172.31.255.255"},
      // Eleven private addresses: the first eight of the order.
      {{"10.0.0.11", "10.0.0.10", "10.0.0.9", "10.0.0.8", "10.0.0.7", "10.0.0.6", "10.0.0.5",
        "10.0.0.4", "10.0.0.3", "192.168.0.2", "192.168.0.1"},
       "192.168.0.1 192.168.0.2 10.0.0.3 10.0.0.4 10.0.0.5 10.0.0.6 10.0.0.7 10.0.0.8"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> addresses;
    for (const char* a : c.addresses) addresses.push_back(ip(a));
    EXPECT_EQ(joined(lan_hosts(addresses)), c.hosts) << c.hosts;
  }
}

// The geometry of a QR SVG: image side, module size, and the dark modules' bounding box.
struct QrGeometry {
  int side = 0, module = 0, min = 1 << 30, max = -1;
};

QrGeometry geometry(const std::string& svg) {
  QrGeometry g;
  std::smatch m;
  if (std::regex_search(svg, m, std::regex("width=\"(\\d+)\" height=\"(\\d+)\""))) {
    g.side = std::stoi(m[1]);
    EXPECT_EQ(m[1], m[2]);
  }
  EXPECT_NE(svg.find("fill=\"#fff\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#000\""), std::string::npos);
  const std::regex cell("M(\\d+),(\\d+)h(\\d+)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), cell); it != std::sregex_iterator();
       ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    g.module = std::stoi((*it)[3]);
    g.min = std::min({g.min, x, y});
    g.max = std::max({g.max, x + g.module, y + g.module});
  }
  return g;
}

TEST(PhoneLinkQr, ModuleSizeAndQuietZone) {
  // From version 1 (21 modules: 240 / 29 rounds up to 9) to large versions (module 1 or 2).
  for (size_t length : {1, 40, 200, 600, 1500, 2300}) {
    const auto svg = qr_svg(std::string(length, 'x'));
    ASSERT_TRUE(svg) << length;
    const QrGeometry g = geometry(*svg);
    ASSERT_GT(g.module, 0);
    ASSERT_EQ(g.side % g.module, 0);
    const int n = g.side / g.module - 8;  // modules per side
    EXPECT_EQ((n - 17) % 4, 0) << "not a QR size: " << n;
    // The smallest whole module that makes the image at least 240 px.
    EXPECT_EQ(g.module, std::max(1, (240 + n + 7) / (n + 8))) << length;
    EXPECT_GE(g.side, 240);
    // Finder patterns sit in three corners: dark modules reach the quiet zone's edge and no
    // further, four modules in on every side.
    EXPECT_EQ(g.min, 4 * g.module) << length;
    EXPECT_EQ(g.max, g.side - 4 * g.module) << length;
  }
  EXPECT_EQ(geometry(*qr_svg("x")).module, 9);
  // Past the largest code at level M.
  EXPECT_FALSE(qr_svg(std::string(2400, 'x')));
}

TEST(PhoneLinkCode, ANewCodeWhileStoppedMakesNone) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("phone-link-code-" + crypto::uuid_v4());
  {
    ControllerOptions o;
    o.local_data = [dir]() -> std::expected<stdfs::path, std::string> { return dir / "data"; };
    o.captures = dir / "captures";
    o.server.first_port = 0;
    o.server.last_port = 0;
    o.server.bind_address = INADDR_LOOPBACK;
    o.addresses = [] { return std::vector<uint32_t>{0xc0a80114}; };
    PhoneLinkController c(o);
    auto pairing = [&] { return c.shared().value()->pairing; };
    struct Step {
      const char* what;
      std::function<void()> act;
      bool running, code;
    } steps[] = {
        {"new code, never started", [&] { ASSERT_TRUE(c.new_code()); }, false, false},
        {"start", [&] { ASSERT_TRUE(c.start()); }, true, true},
        {"stop", [&] { c.stop(); }, false, false},
        {"new code, stopped", [&] { ASSERT_TRUE(c.new_code()); }, false, false},
        {"start again", [&] { ASSERT_TRUE(c.start()); }, true, true},
    };
    for (const auto& s : steps) {
      s.act();
      auto status = c.status();
      ASSERT_TRUE(status) << s.what;
      EXPECT_EQ(status->find("running")->as_bool(), s.running) << s.what;
      EXPECT_EQ(pairing().has_value(), s.code) << s.what;
      EXPECT_EQ(status->find("qrSvg")->is_string(), s.code) << s.what;
      EXPECT_EQ(status->find("codeSecondsLeft")->as_int() > 0, s.code) << s.what;
    }
    // Running, a new code replaces the shown one.
    const std::string before = pairing()->code;
    ASSERT_TRUE(c.new_code());
    EXPECT_NE(pairing()->code, before);
  }
  stdfs::remove_all(dir);
}

// An earlier build left the phone-link folder 0777 and its state 0666, into which another user
// may have put her own device key: the folder is brought to 0700, the state is set aside and
// pairing starts again, and the files no one else could write are brought to 0600; so are the
// capture folders and their photos, and a photo another user could have replaced is set aside.
TEST(PhoneLinkFolder, WhatAnEarlierBuildLeftOpenIsMendedOrSetAside) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("phone-link-open-" + crypto::uuid_v4());
  const stdfs::path link = dir / "data" / "phone-link";
  stdfs::create_directories(link);
  Store planted(link, dir / "captures");
  LinkState state;
  state.pcId = crypto::uuid_v4();
  state.pcName = "pc";
  state.devices.push_back(Device{crypto::uuid_v4(), "hers", std::string(64, 'a'), 1});
  ASSERT_TRUE(planted.save_state(state));
  ASSERT_TRUE(planted.certificate());
  ASSERT_EQ(::chmod(link.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((link / "state.json").c_str(), 0666), 0);
  std::vector<stdfs::path> readable;
  for (const auto& e : stdfs::directory_iterator(link))
    if (e.path().filename() != "state.json") {
      ASSERT_EQ(::chmod(e.path().c_str(), 0644), 0);
      readable.push_back(e.path());
    }
  ASSERT_FALSE(readable.empty());
  // A capture of an earlier build: its folder 0755, a photo 0644, another photo others may
  // replace.
  const stdfs::path capture = dir / "captures" / "20260101-120000";
  stdfs::create_directories(capture);
  ASSERT_EQ(::chmod(capture.c_str(), 0755), 0);
  std::ofstream(capture / "a.jpg") << "a";
  std::ofstream(capture / "b.jpg") << "b";
  ASSERT_EQ(::chmod((capture / "a.jpg").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((capture / "b.jpg").c_str(), 0666), 0);
  readable.push_back(capture / "a.jpg");
  ControllerOptions o;
  o.local_data = [dir]() -> std::expected<stdfs::path, std::string> { return dir / "data"; };
  o.captures = dir / "captures";
  PhoneLinkController c(o);
  auto shared = c.shared();
  ASSERT_TRUE(shared) << shared.error();
  auto mode = [](const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  };
  EXPECT_EQ(mode(link), 0700u);
  EXPECT_EQ(mode(capture), 0700u);
  EXPECT_FALSE(stdfs::exists(capture / "b.jpg"));  // set aside, never offered
  for (const auto& p : readable) EXPECT_EQ(mode(p), 0600u) << p;
  bool aside = false;
  for (const auto& e : stdfs::directory_iterator(link))
    aside |= e.path().filename().string().starts_with("state.json.corrupt-");
  EXPECT_TRUE(aside);
  auto loaded = (*shared)->store.load_state();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->devices.empty());  // her key is not trusted
  stdfs::remove_all(dir);
}

// The options the window gives the link: its state below `data`'s application folder, the
// captures where given.
ControllerOptions window_like(const stdfs::path& data, const stdfs::path& captures) {
  ControllerOptions o;
  o.local_data = [data]() -> std::expected<stdfs::path, std::string> {
    return data / "app.quintavor.desktop";
  };
  o.captures = captures;
  return o;
}

// A link where the link's state folder or the captures root goes (another user's, once a folder
// above was open) is set aside and never followed: the folder it names keeps its modes and
// contents, and the link works in a folder made anew. A data home open to others is refused
// with a text naming it and how to close it, and nothing below it is changed.
TEST(PhoneLinkFolder, ALinkWhereItsFoldersGoIsSetAsideAndAnOpenDataHomeRefused) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("phone-link-linked-" + crypto::uuid_v4());
  const stdfs::path team = dir / "team";
  stdfs::create_directories(team / "drop");
  std::ofstream(team / "run.sh") << "#!/bin/sh\n";
  std::ofstream(team / "state.json") << "{}";
  ASSERT_EQ(::chmod(team.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((team / "run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((team / "state.json").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((team / "drop").c_str(), 0777), 0);
  auto modes = [](const stdfs::path& root) {
    std::string out;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out += e.path().filename().string() + fmt::format(" {:o}\n", st.st_mode & 07777);
    }
    return out;
  };
  const std::string before = modes(team);
  const stdfs::path data = dir / "data";
  stdfs::create_directories(data / "app.quintavor.desktop");
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  stdfs::create_directory_symlink(team, data / "app.quintavor.desktop" / "phone-link");
  stdfs::create_directory_symlink(team, dir / "captures");
  const ControllerOptions o = window_like(data, dir / "captures");
  {
    PhoneLinkController c(o);
    auto shared = c.shared();
    ASSERT_TRUE(shared) << shared.error();
    ASSERT_TRUE((*shared)->store.load_state());
    ASSERT_TRUE((*shared)->store.certificate());
  }
  EXPECT_EQ(modes(team), before);
  for (const stdfs::path& place :
       {data / "app.quintavor.desktop" / "phone-link", dir / "captures"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(place.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << place;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << place;
    size_t aside = 0;
    for (const auto& e : stdfs::directory_iterator(place.parent_path()))
      aside += e.path().filename().string().starts_with(place.filename().string() + ".corrupt-") &&
               e.is_symlink();
    EXPECT_EQ(aside, 1u) << place;
  }
  EXPECT_TRUE(stdfs::exists(data / "app.quintavor.desktop" / "phone-link" / "state.json"));

  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((data / "app.quintavor.desktop").c_str(), 0777), 0);
  PhoneLinkController refused(o);
  auto shared = refused.shared();
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().find(fmt::format(
                "手机连接目录的上级目录可被其他用户替换：{}；请执行 chmod go-w {} 后重试",
                data.string(), data.string())),
            std::string::npos)
      << shared.error();
  struct stat st {};
  ASSERT_EQ(::stat((data / "app.quintavor.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);  // below a refused folder nothing is changed
  stdfs::remove_all(dir);
}

// The link reads its state inside the folder it opened and judged: a state folder turned into a
// link to another folder afterwards (with her own state and device key) decides nothing, on
// every request as at the first.
TEST(PhoneLinkFolder, TheStateIsReadInTheFolderItOpenedNotByPathAgain) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("phone-link-held-" + crypto::uuid_v4());
  const stdfs::path data = dir / "data";
  stdfs::create_directories(data);
  const ControllerOptions o = window_like(data, dir / "captures");
  PhoneLinkController c(o);
  auto shared = c.shared();
  ASSERT_TRUE(shared) << shared.error();
  auto mine = (*shared)->store.load_state();
  ASSERT_TRUE(mine);
  const stdfs::path folder = data / "app.quintavor.desktop" / "phone-link";
  stdfs::rename(folder, dir / "moved");
  Store hers(dir / "hers", dir / "unused");
  LinkState state{crypto::uuid_v4(), "hers", {}};
  state.devices.push_back(Device{"hers", "Hers", std::string(64, 'a'), 1});
  ASSERT_TRUE(hers.save_state(state));
  stdfs::create_directory_symlink(dir / "hers", folder);
  auto again = (*shared)->store.load_state();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *mine);
  auto loaded = hers.load_state();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, state);  // nothing was written into hers
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace tz::app::phone_link
