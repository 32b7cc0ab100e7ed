/*
 * Decides whether the process's effective user owns the client end of a loopback connection. Each
 * call reads the kernel's IPv4 socket table afresh and gives its text to a parser that opens no
 * file itself. Whatever leaves the owner unknown ends as false.
 */
#include "core/peer_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace tz::peer {

std::optional<uid_t> tcp_peer_uid(std::string_view proc_net_tcp, std::string_view peer_address,
                                  uint16_t peer_port, uint16_t server_port) {
  in_addr peer{};
  if (::inet_pton(AF_INET, std::string(peer_address).c_str(), &peer) != 1) return std::nullopt;
  // The kernel writes each address as the hex of its 32-bit value in memory and the port in
  // host order.
  const std::string local = fmt::format("{:08X}:{:04X}", peer.s_addr, peer_port);
  const std::string remote = fmt::format("{:08X}:{:04X}", htonl(INADDR_LOOPBACK), server_port);
  std::istringstream lines{std::string(proc_net_tcp)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local_field, remote_field, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local_field >> remote_field >> state >> queues >> timer >>
          retransmits >> uid))
      continue;
    if (local_field != local || remote_field != remote) continue;
    uid_t owner = 0;
    // The whole field must be a number that fits uid_t; otherwise the owner stays unknown.
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return owner;
  }
  return std::nullopt;
}

bool loopback_peer_is_me(std::string_view peer_address, uint16_t peer_port, uint16_t server_port) {
  // If the table cannot be opened the text stays empty, no row matches and the answer is false.
  std::ifstream in("/proc/net/tcp");
  std::stringstream text;
  text << in.rdbuf();
  auto owner = tcp_peer_uid(text.str(), peer_address, peer_port, server_port);
  return owner && *owner == ::geteuid();
}

}  // namespace tz::peer
