// SPDX-License-Identifier: ISC
#include "platform/notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Holds the one connected datagram socket through which the process reports to the service
// manager; the descriptor is -1 until there is one. ConnectServiceManager stores it only once
// connect has succeeded, and a repeated call returns true at once. NotifyServiceManager only
// sends, so it returns false until then.
int notifySocket = -1;

}  // namespace

bool ConnectServiceManager() {
    if (notifySocket >= 0) return true;
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if (length < 2 || length > sizeof address.sun_path || (name[0] != '/' && name[0] != '@')) return false;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = '\0';  // an abstract socket: no file, the name alone
    // A path's address ends at its terminator, which sun_path has room for only below its size.
    if (name[0] == '/' && length == sizeof address.sun_path) return false;
    // The size must end with the name: for "@abc" it covers a zero byte and "abc", since zeros
    // after them would count as part of an abstract name.
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
        close(fd);
        return false;
    }
    notifySocket = fd;
    return true;
}

bool NotifyServiceManager(std::span<const char> text) {
    if (notifySocket < 0) return false;
    const ssize_t sent = send(notifySocket, text.data(), text.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(text.size());
}
