// SPDX-License-Identifier: ISC
// The service manager's notification protocol: datagrams such as "READY=1" and "STATUS=..." to the
// socket that $NOTIFY_SOCKET names (a path, or "@" and the name of an abstract socket). Outside a
// service manager that listens, there is no socket and every call does nothing.
#pragma once

#include <span>

// Connects to the socket once, at start: before the process gives up the rights it would need
// for it. False when there is none or it cannot be reached.
bool ConnectServiceManager();

// Sends the text (without terminator) as one datagram; false when not connected or not sent.
bool NotifyServiceManager(std::span<const char> text);
