#include "core/net/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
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
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return owner;
  }
  return std::nullopt;
}

namespace {

// The kernel's socket-diagnostics answer for exactly one TCP socket: the one whose local end is
// peer:peer_port and whose remote end is 127.0.0.1:server_port. A lookup of one socket costs the
// same however many sockets the machine holds, where /proc/net/tcp lists all of them (thousands
// in TIME_WAIT after a burst of short connections). nullopt in `owner` with true returned: no
// such socket; false returned: the kernel could not be asked.
bool sock_diag_uid(const in_addr& peer, uint16_t peer_port, uint16_t server_port,
                   std::optional<uid_t>& owner) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(peer_port);
  message.request.id.idiag_dport = htons(server_port);
  message.request.id.idiag_src[0] = peer.s_addr;
  message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool asked = false;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(answer);
      size_t left = static_cast<size_t>(n);
      if (NLMSG_OK(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // ENOENT: the kernel knows no such socket; anything else leaves the question open.
          asked = e->error == -ENOENT;
        } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                   h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
          asked = true;
        }
      }
    }
  }
  ::close(fd);
  return asked;
}

}  // namespace

bool loopback_peer_is_me(std::string_view peer_address, uint16_t peer_port, uint16_t server_port) {
  in_addr peer{};
  if (::inet_pton(AF_INET, std::string(peer_address).c_str(), &peer) != 1) return false;
  std::optional<uid_t> found;
  if (sock_diag_uid(peer, peer_port, server_port, found)) return found && *found == ::geteuid();
  // Without socket diagnostics (a kernel built without them), the table of every socket.
  std::ifstream in("/proc/net/tcp");
  std::stringstream text;
  text << in.rdbuf();
  auto owner = tcp_peer_uid(text.str(), peer_address, peer_port, server_port);
  return owner && *owner == ::geteuid();
}

}  // namespace tz::peer
