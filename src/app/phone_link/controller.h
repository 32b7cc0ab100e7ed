#pragma once
// PhoneLinkController: the desktop's one phone-link state object. It builds the shared state on
// first use, starts and stops the server (a new pairing code with every start), issues new codes,
// forgets devices and builds the status record the interface draws: the port, the LAN addresses,
// the pairing QR code with its countdown, the paired phones and the completed captures.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/phone_link/api/api.h"
#include "app/phone_link/transport/server.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "engines/cutout/process.h"

namespace tz::app::phone_link {

struct ControllerOptions {
  // The window shell's per-application local data folder, or its error text ("unknown path").
  std::function<std::expected<std::filesystem::path, std::string>()> local_data;
  // The captures root; empty: documents (or the temporary folder) + "Quintavor/Phone captures".
  std::filesystem::path captures;
  // Called with the CaptureView of every completed capture.
  std::function<void(const json::Value&)> on_capture;
  ServerOptions server;
  // The machine's IPv4 addresses (host byte order); empty: the network interfaces.
  std::function<std::vector<uint32_t>()> addresses;
  // The background cut-out: each run's progress (the CutoutProgress JSON), the model lock (empty:
  // the compiled-in one) and the download's settings.
  std::function<void(const json::Value&)> on_cutout;
  std::function<engines::cutout::ModelLock()> cutout_lock;
  engines::cutout::DownloadOptions cutout_download;
};

class PhoneLinkController {
 public:
  explicit PhoneLinkController(ControllerOptions options) : options_(std::move(options)) {}
  ~PhoneLinkController();

  std::expected<std::shared_ptr<Shared>, std::string> shared();
  std::expected<void, std::string> start();
  void stop();
  std::expected<json::Value, std::string> status();
  std::expected<json::Value, std::string> new_code();
  std::expected<json::Value, std::string> remove_device(const std::string& device_id);

  // The running server's port (for tests and the status).
  std::optional<uint16_t> port();

  // Cuts out the photos of a completed capture into its "cutout" folder: nothing after a
  // finished or cancelled run, the error text after a refusal or a failure. One run at a time in
  // the process, whatever its capture.
  std::optional<std::string> cutout(const std::string& session_id);
  // Asks the running cut-out, if any, to stop before its next photo or download block.
  void cancel_cutout();

 private:
  ControllerOptions options_;
  std::mutex shared_mutex_;
  std::shared_ptr<Shared> shared_;
  std::mutex server_mutex_;
  std::unique_ptr<Server> server_;
  struct CutoutRun {
    std::string session_id;
    CancellationToken token;
  };
  std::mutex cutout_mutex_;
  std::optional<CutoutRun> cutout_;
};

json::Value cutout_progress_json(const engines::cutout::CutoutProgress& p);

// The private IPv4 addresses a phone can reach, 192.168 first, ascending, unique, at most 8.
std::vector<std::string> lan_hosts(std::vector<uint32_t> addresses);
std::vector<uint32_t> interface_addresses();
// The SVG of the text's QR code (level M, quiet zone 4, at least 240 px), none when it does not
// fit.
std::optional<std::string> qr_svg(std::string_view text);
// The compact JSON payload of the pairing QR code.
std::string pairing_payload(std::string_view cert_sha256, const std::vector<std::string>& hosts,
                            std::string_view name, std::string_view code, uint16_t port);

}  // namespace tz::app::phone_link
