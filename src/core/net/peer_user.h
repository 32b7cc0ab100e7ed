#pragma once
// Which local user owns the other end of a loopback TCP connection, asked of the kernel's socket
// diagnostics (or read from /proc/net/tcp where those are missing): the
// loopback servers (the MCP endpoint, the editor's web server) refuse connections from other
// users of the machine.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tz::peer {

// The owner of the TCP socket whose local end is peer_address:peer_port and whose remote end is
// 127.0.0.1:server_port, read from a /proc/net/tcp text; none when no such socket is listed.
std::optional<uid_t> tcp_peer_uid(std::string_view proc_net_tcp, std::string_view peer_address,
                                  uint16_t peer_port, uint16_t server_port);
// True when the connection from peer_address:peer_port to 127.0.0.1:server_port belongs to the
// user who runs this program; false for an unknown connection.
bool loopback_peer_is_me(std::string_view peer_address, uint16_t peer_port, uint16_t server_port);

}  // namespace tz::peer
