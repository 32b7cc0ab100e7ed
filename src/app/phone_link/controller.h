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

#include "app/phone_link/api.h"
#include "app/phone_link/server.h"
#include "core/json.h"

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

 private:
  ControllerOptions options_;
  std::mutex shared_mutex_;
  std::shared_ptr<Shared> shared_;
  std::mutex server_mutex_;
  std::unique_ptr<Server> server_;
};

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
