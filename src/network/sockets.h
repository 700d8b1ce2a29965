// Sockets for the peer protocol: connecting with a time-out, listening, waiting on a descriptor
// and writing with bounded patience. Descriptors are non-blocking.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace brv {

using Clock = std::chrono::steady_clock;

// The French phrase for a socket error number.
std::string NetError(int err);
// "ip:port", or "[ipv6]:port"; IPv4 peers of a dual-stack socket are written as IPv4.
std::string AddrText(const sockaddr* sa);
// The remote address of a connected descriptor, as AddrText writes it ("?" when unknown).
std::string RemoteAddr(int fd);
// Waits for `events` on fd until `deadline`; false on time-out or failure.
bool WaitFor(int fd, short events, Clock::time_point deadline);
// A non-blocking connection to "host:port" or "[v6]:port", made within `timeout`.
Result<int> Dial(const std::string& peer, std::chrono::seconds timeout);
// A listening socket on every interface (IPv6 and IPv4 on one socket where the system allows
// it), or on NODE_HOST's address when it is set. Port 0 is refused: the node's port is its name.
Result<int> ListenAll(const std::string& port_text);
// Writes everything, giving up after `idle` without progress or at `deadline`; `wrote`, when
// set, hears each piece written. False when not everything was written.
bool WriteAll(int fd, std::string_view data, std::chrono::seconds idle,
              Clock::time_point deadline = Clock::time_point::max(),
              const std::function<void(size_t)>& wrote = {});

// Frees a handled line's memory at once (clear() would keep its capacity).
void ReleaseLine(std::string& line);
// Hands the memory of a large line back to the system: the allocator would keep it otherwise.
void ReleaseMemory();

}  // namespace brv
