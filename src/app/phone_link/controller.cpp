/*
 * Drives the desktop side of pairing a phone over the local network, and of cutting out the photos
 * it sends. Calls that need stored state go through one lazily built shared object that the
 * server's router also receives, so the interface and the phones work on the same store and
 * pairing code. That code is written at start, replaced on request and cleared at stop; the status
 * call turns it, the LAN hosts and the certificate hash into a QR image. Where locks nest, the
 * server mutex is taken before the shared-state mutex or the pairing lock. A cut-out blocks its
 * caller but holds only a slot, not a mutex, while the engine works.
 */
#include "app/phone_link/controller.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <qrcodegen/qrcodegen.hpp>

#include "core/files/fs.h"
#include "core/files/user_dirs.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "project/settings/projects_root.h"

namespace tz::app::phone_link {

namespace stdfs = std::filesystem;

// Returns an empty list when the interfaces cannot be read, which callers see the same way as a
// machine without a network. Addresses are turned to host byte order because lan_hosts() tests
// them by shifting; loopback and public ones are left in for it to drop.
std::vector<uint32_t> interface_addresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
      out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> lan_hosts(std::vector<uint32_t> addresses) {
  std::erase_if(addresses, [](uint32_t a) {
    return !((a >> 24) == 10 || (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8);
  });
  // After the filter, a first octet of 192 can only mean 192.168. The remaining order is numeric,
  // so 10.x comes before 172.x.
  std::stable_sort(addresses.begin(), addresses.end(), [](uint32_t a, uint32_t b) {
    const bool a192 = (a >> 24) == 192, b192 = (b >> 24) == 192;
    if (a192 != b192) return a192;
    return a < b;
  });
  // unique() removes only neighbouring duplicates, so it depends on the sort above. The cut to
  // eight comes last, so duplicates do not use up places and the 192.168 addresses are the last to
  // be lost.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (addresses.size() > 8) addresses.resize(8);
  std::vector<std::string> out;
  for (uint32_t a : addresses)
    out.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                  std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255));
  return out;
}

// Encodes the text twice, as raw bytes and in the modes the library picks, and draws the smaller
// symbol, taking the library's choice on a tie.
std::optional<std::string> qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  std::vector<uint8_t> bytes(text.begin(), text.end());
  std::optional<QrCode> qr;
  try {
    // Allows sizes 1 to 40 with an automatic mask (-1); the final false keeps the level at medium
    // instead of raising it when there is room.
    qr = QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)}, QrCode::Ecc::MEDIUM, 1,
                                40, -1, false);
    // Let the encoder choose the modes too: the text form picks numeric or alphanumeric.
    std::string s(text);
    QrCode by_text = QrCode::encodeText(s.c_str(), QrCode::Ecc::MEDIUM);
    if (by_text.getSize() <= qr->getSize()) qr = by_text;
  } catch (const std::exception&) {
    // If the byte form threw there is nothing to draw. If only the text form threw, qr already
    // holds the byte form and is used.
    if (!qr) return std::nullopt;
  }
  const int n = qr->getSize();
  // Four light modules on both sides make the quiet zone. The module size is 240 / side rounded
  // up, in whole pixels: a 21-module code gives side 29, module 9 and a 261 px image, while a
  // 177-module code gives side 185, module 2 and 370 px.
  const int side = n + 8;
  const int module = std::max(1, (240 + side - 1) / side);
  const int px = side * module;
  std::string path;
  // A dark module becomes one closed square, shifted by the quiet zone; with module 9, the one at
  // (0, 0) is "M36,36h9v9h-9z". Light modules are left to the white background.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (qr->getModule(x, y))
        path += "M" + std::to_string((x + 4) * module) + "," + std::to_string((y + 4) * module) +
                "h" + std::to_string(module) + "v" + std::to_string(module) + "h-" +
                std::to_string(module) + "z";
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + std::to_string(px) +
         "\" height=\"" + std::to_string(px) + "\" viewBox=\"0 0 " + std::to_string(px) + " " +
         std::to_string(px) +
         "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
         "<path fill=\"#000\" d=\"" +
         path + "\"/></svg>";
}

// The hosts keep the order they are given in, so the preference set by lan_hosts() carries over
// into the code the phone scans.
std::string pairing_payload(std::string_view cert_sha256, const std::vector<std::string>& hosts,
                            std::string_view name, std::string_view code, uint16_t port) {
  json::Value host_list = json::Value::array();
  for (const auto& h : hosts) host_list.push_back(json::Value(h));
  json::Value v = json::Value::object();
  v.set("app", "quintavor");
  v.set("cert", std::string(cert_sha256));
  v.set("hosts", std::move(host_list));
  v.set("name", std::string(name));
  v.set("pair", std::string(code));
  v.set("port", static_cast<uint64_t>(port));
  v.set("v", 1);
  return v.dump();
}

PhoneLinkController::~PhoneLinkController() {
  stop();
}

// Builds the state under the mutex, so simultaneous first callers get the same object. shared_ is
// assigned only after the last step has succeeded; a failure is therefore not remembered and the
// next call tries again.
std::expected<std::shared_ptr<Shared>, std::string> PhoneLinkController::shared() {
  std::lock_guard lock(shared_mutex_);
  if (shared_) return shared_;
  if (!options_.local_data) return std::unexpected(std::string("unknown path"));
  auto data = options_.local_data();
  if (!data) return std::unexpected(data.error());
  // The captures root below a folder that is not the program's: the documents folder (or the
  // temporary folder) for "Quintavor/Phone captures", else the parent of the one given.
  stdfs::path captures = options_.captures;
  // Splits the path into a base that must already be acceptable and the part that belongs to the
  // program: a configured /data/photos gives base /data and own part "photos".
  stdfs::path captures_base = captures.parent_path();
  stdfs::path captures_own = captures.filename();
  if (captures.empty()) {
    auto documents = fs::documents_dir();
    captures_base = documents ? *documents : stdfs::temp_directory_path();
    captures_own = stdfs::path("Quintavor") / "Phone captures";
    captures = captures_base / captures_own;
  }
  // What an earlier build left open (a 0777 folder, a state file others may write, with the
  // device keys it trusts, captures of 0644 photos or photos another user could replace) is
  // mended or set aside before the link trusts or offers any of it, from the first folder that
  // is the program's (the window's data folder, "Quintavor") down; a folder above those that
  // others may write is refused. The state folder is held open from then on.
  auto root = project::open_own_folders(data->parent_path(), data->filename() / "phone-link",
                                        "手机连接目录", true);
  if (!root) return std::unexpected(root.error().display());
  auto captures_folder =
      project::open_own_folders(captures_base, captures_own, "手机采集目录", false);
  if (!captures_folder) return std::unexpected(captures_folder.error().display());
  // The captures root is not made in advance: the first capture makes it, judged the same way.
  auto open_captures = [captures_base, captures_own](bool create) {
    return project::open_own_folders(captures_base, captures_own, "手机采集目录", create);
  };
  auto s = std::make_shared<Shared>(Store(*data / "phone-link", std::move(*root), captures,
                                          std::move(*captures_folder), open_captures));
  // The room left where the captures go (its nearest existing folder until the first capture).
  s->free_space = [captures]() -> std::optional<uint64_t> {
    auto free = fs::free_bytes(captures);
    if (!free) return std::nullopt;
    return *free;
  };
  if (options_.on_capture) {
    auto emit = options_.on_capture;
    s->on_capture = [emit](const CaptureSession& session) { emit(capture_view(session)); };
  }
  shared_ = std::move(s);
  return shared_;
}

// Starting while already running succeeds and leaves the current pairing code alone. The
// certificate and the code are obtained before the server, so a failure in either leaves nothing
// listening.
std::expected<void, std::string> PhoneLinkController::start() {
  std::lock_guard lock(server_mutex_);
  if (server_) return {};
  auto s = shared();
  if (!s) return std::unexpected(s.error());
  auto pair = (*s)->store.certificate();
  if (!pair) return std::unexpected(pair.error().message);
  auto code = random_token();
  if (!code) return std::unexpected(code.error().message);
  auto server = Server::start(*pair, router(*s), options_.server);
  if (!server) return std::unexpected(server.error());
  server_ = std::move(*server);
  // server_mutex_ is still held here, so neither stop() nor status() can slip in between the
  // server's start and the storing of its code.
  std::lock_guard pairing((*s)->pairing_lock);
  (*s)->pairing = PairingCode{*code, (*s)->monotonic()};
  return {};
}

void PhoneLinkController::stop() {
  std::unique_ptr<Server> running;
  {
    std::lock_guard lock(server_mutex_);
    // Taking the server out under the lock but destroying it after the lock is released means
    // port() and status() do not wait while connections close.
    running = std::move(server_);
  }
  running.reset();  // cuts every connection off
  std::shared_ptr<Shared> s;
  {
    std::lock_guard lock(shared_mutex_);
    // Reads the field directly instead of calling shared(), so stopping a link that was never used
    // does not create its folders. Clearing the code ends its use along with the server.
    s = shared_;
  }
  if (s) {
    std::lock_guard pairing(s->pairing_lock);
    s->pairing.reset();
  }
}

std::optional<uint16_t> PhoneLinkController::port() {
  std::lock_guard lock(server_mutex_);
  if (!server_) return std::nullopt;
  return server_->port();
}

json::Value cutout_progress_json(const engines::cutout::CutoutProgress& p) {
  json::Value v = json::Value::object();
  v.set("sessionId", p.session_id);
  v.set("phase", p.phase);
  v.set("done", p.done);
  v.set("total", p.total);
  v.set("message", p.message ? json::Value(*p.message) : json::Value());
  return v;
}

// Claims the single slot, hands the engine open folders and blocks until the run ends. The
// returned text is an error; an unknown or incomplete capture is refused before the slot is
// touched.
std::optional<std::string> PhoneLinkController::cutout(const std::string& session_id) {
  namespace cut = engines::cutout;
  auto s = shared();
  if (!s) return s.error();
  auto session = find_session((*s)->store, session_id);
  if (!session || session->status != "complete") return std::string("Unknown capture.");

  CancellationToken token;
  {
    // The check and the claim share one lock, so two callers cannot both find the slot free. The
    // stored token is what cancel_cutout() reaches, while the local copy goes to the engine.
    std::lock_guard lock(cutout_mutex_);
    if (cutout_) return std::string("Background removal is already running.");
    cutout_ = CutoutRun{session_id, token};
  }
  // Makes release() work once per run. It is called on the final event and again after the engine
  // returns; without the flag, the second call could clear a slot that a new run had claimed in
  // between.
  bool slot_held = true;
  auto release = [&] {
    if (!slot_held) return;
    std::lock_guard lock(cutout_mutex_);
    cutout_.reset();
    slot_held = false;
  };
  auto data =
      options_.local_data ? options_.local_data() : std::unexpected(std::string("unknown path"));
  if (!data) {
    release();
    return data.error();
  }

  // The photos are read and the cut-outs written inside the capture's folder opened from the
  // captures root the link holds, its "cutout" folder made and opened there without following a
  // link inside the photo job: the engine is given the two open folders by their descriptors'
  // names, never the capture's path.
  const CaptureFolder folder((*s)->store, *session);
  // Descriptor 7 becomes /proc/self/fd/7. Such a name is valid only while the descriptor stays
  // open, so folder and output must live until the engine has returned.
  auto descriptor_name = [](int fd) { return stdfs::path("/proc/self/fd") / std::to_string(fd); };
  // Declared outside the callback so the opened output folder stays open after open_output returns
  // its name.
  std::optional<fs::Fd> output;
  cut::CutoutRequest request;
  request.session_id = session_id;
  request.models_folder = *data / "models";
  request.photos_folder = descriptor_name(folder.fd());
  request.open_output = [&]() -> Result<stdfs::path> {
    auto opened = folder.open_folder("cutout");
    if (!opened) return fail_message(opened.error().message);
    output = std::move(*opened);
    return descriptor_name(output->get());
  };
  for (const auto& file : session->files)
    if (is_photo(file.name)) request.photos.push_back(file.name);
  request.lock = options_.cutout_lock ? options_.cutout_lock() : cut::model_lock();
  request.download = options_.cutout_download;

  // The slot is free again before the last event reaches the page, so a page that starts a new
  // run on that event is not refused.
  auto send = [&](const cut::CutoutProgress& p) {
    if (p.phase == "done" || p.phase == "failed" || p.phase == "cancelled") release();
    if (options_.on_cutout) options_.on_cutout(cutout_progress_json(p));
  };
  try {
    auto answer = cut::run_cutout(request, token, send);
    // Frees the slot for runs that return without a final event; after one, this does nothing.
    release();
    return answer;
  } catch (const std::exception& e) {
    std::string text = e.what();
    // An exception is reported as a "failed" event as well as by the return value, and send()
    // frees the slot on that phase.
    send(cut::CutoutProgress{session_id, "failed", 0, 0, text});
    return text;
  }
}

// Only signals the token. The slot stays taken until the run itself ends, so a new run may still
// be refused right after this call.
void PhoneLinkController::cancel_cutout() {
  std::lock_guard lock(cutout_mutex_);
  if (cutout_) cutout_->token.cancel();
}

std::expected<json::Value, std::string> PhoneLinkController::status() {
  auto s = shared();
  if (!s) return std::unexpected(s.error());
  Shared& sh = **s;
  auto state = sh.store.load_state();
  if (!state) return std::unexpected(state.error().message);
  // Held to the end of the function, so the port in the record and the one inside the QR code
  // belong to the same server. shared() and the state load come before it.
  std::lock_guard lock(server_mutex_);
  const int port = server_ ? server_->port() : -1;  // -1: stopped
  const std::vector<std::string> hosts =
      lan_hosts(options_.addresses ? options_.addresses() : interface_addresses());
  json::Value qr;
  int64_t seconds_left = 0;
  {
    std::lock_guard pairing(sh.pairing_lock);
    if (port >= 0 && sh.pairing) {
      const auto age = sh.monotonic() - sh.pairing->created;
      // A QR code needs a running server, a stored code younger than kCodeLifetime and at least
      // one LAN host. Otherwise the record still goes out, with no image and zero seconds left.
      if (age < kCodeLifetime && !hosts.empty()) {
        auto pair = sh.store.certificate();
        if (!pair) return std::unexpected(pair.error().message);
        const std::string payload =
            pairing_payload(crypto::sha256_hex(pair->certificate), hosts, state->pcName,
                            sh.pairing->code, static_cast<uint16_t>(port));
        if (auto svg = qr_svg(payload)) qr = json::Value(*svg);
        // The cast drops fractions: with 59.9 seconds left the record says 59, and in its last
        // second a code still valid shows 0.
        seconds_left =
            std::chrono::duration_cast<std::chrono::seconds>(kCodeLifetime - age).count();
      }
    }
  }
  json::Value host_list = json::Value::array();
  for (const auto& h : hosts) host_list.push_back(json::Value(h));
  json::Value devices = json::Value::array();
  // Copies just the identifier, name and pairing time into the record, not the whole stored
  // device.
  for (const Device& d : state->devices) {
    json::Value v = json::Value::object();
    v.set("deviceId", d.deviceId);
    v.set("name", d.name);
    v.set("pairedAt", d.pairedAt);
    devices.push_back(std::move(v));
  }
  json::Value captures = json::Value::array();
  for (const CaptureSession& c : sessions(sh.store))
    if (c.status == "complete") captures.push_back(capture_view(c));
  json::Value v = json::Value::object();
  v.set("running", port >= 0);
  v.set("port", port >= 0 ? json::Value(static_cast<int64_t>(port)) : json::Value());
  v.set("pcName", state->pcName);
  v.set("hosts", std::move(host_list));
  v.set("qrSvg", std::move(qr));
  v.set("codeSecondsLeft", seconds_left);
  v.set("devices", std::move(devices));
  v.set("captures", std::move(captures));
  // A folder path may hold bytes that are not valid UTF-8, so it is converted lossily for display;
  // the result should not be used to open the folder.
  v.set("capturesFolder", utf8::lossy(sh.store.captures().string()));
  return v;
}

// Replaces the code and restarts its countdown; the old code is overwritten. With the server
// stopped no code is made and the plain status comes back.
std::expected<json::Value, std::string> PhoneLinkController::new_code() {
  auto s = shared();
  if (!s) return std::unexpected(s.error());
  bool running = false;
  {
    // This scope must end before status() is called, since status() locks the same non-recursive
    // mutex and would deadlock.
    std::lock_guard lock(server_mutex_);
    running = server_ != nullptr;
  }
  if (running) {
    auto code = random_token();
    if (!code) return std::unexpected(code.error().message);
    std::lock_guard pairing((*s)->pairing_lock);
    (*s)->pairing = PairingCode{*code, (*s)->monotonic()};
  }
  return status();
}

std::expected<json::Value, std::string> PhoneLinkController::remove_device(
    const std::string& device_id) {
  auto s = shared();
  if (!s) return std::unexpected(s.error());
  {
    // Loading, erasing and saving happen under one lock, so a change made by another holder of it
    // is not overwritten with stale state. An unknown identifier erases nothing and is not an
    // error.
    std::lock_guard lock((*s)->lock);
    auto state = (*s)->store.load_state();
    if (!state) return std::unexpected(state.error().message);
    std::erase_if(state->devices, [&](const Device& d) { return d.deviceId == device_id; });
    if (auto saved = (*s)->store.save_state(*state); !saved)
      return std::unexpected(saved.error().message);
  }
  return status();
}

}  // namespace tz::app::phone_link
