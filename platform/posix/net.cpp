/*
 * Maps the platform socket calls onto POSIX sockets: each call casts the PlSocket to a file
 * descriptor and passes the system call's result, usually -1 on failure, straight back. The cause
 * is read from errno through pl_sock_error and compared with the PL_SOCK_ constants below.
 * Addresses travel as raw sockaddr bytes plus a length in PlSockAddr. Sockets made by
 * pl_socket_tcp and pl_accept are close-on-exec from the start.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Nothing to set up on POSIX, so startup cannot fail.
int pl_net_startup() { return 0; }


#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

PlSocket pl_socket_tcp(int family) {
  return socket(family == PL_AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

PlSocket pl_accept(PlSocket s, PlSockAddr *peer) {
  // accept4 may write at most the whole byte buffer; it returns the real address length in len.
  socklen_t len = sizeof peer->bytes;
  int fd = accept4(static_cast<int>(s), reinterpret_cast<struct sockaddr *>(peer->bytes), &len, SOCK_CLOEXEC);
  // A failed accept leaves a zero length, so the peer address is never read as valid.
  peer->len = fd >= 0 ? static_cast<int>(len) : 0;
  return fd;
}

int pl_closesocket(PlSocket s) { return close(static_cast<int>(s)); }

int pl_connect(PlSocket s, const PlSockAddr *addr) {
  return connect(static_cast<int>(s), reinterpret_cast<const struct sockaddr *>(addr->bytes),
                 static_cast<socklen_t>(addr->len));
}

int pl_bind(PlSocket s, const PlSockAddr *addr) {
  return bind(static_cast<int>(s), reinterpret_cast<const struct sockaddr *>(addr->bytes),
              static_cast<socklen_t>(addr->len));
}

int pl_listen(PlSocket s, int backlog) { return listen(static_cast<int>(s), backlog); }

long pl_recv(PlSocket s, void *buf, size_t len) { return recv(static_cast<int>(s), buf, len, 0); }

long pl_send(PlSocket s, const void *data, size_t len) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
  // would end the process.
  return send(static_cast<int>(s), data, len, MSG_NOSIGNAL);
}

int pl_sock_error() { return errno; }
const int PL_SOCK_EINTR = EINTR;
const int PL_SOCK_EAFNOSUPPORT = EAFNOSUPPORT;
// A receive that outlasts SO_RCVTIMEO fails with EAGAIN, so that is what a timeout looks like
// here.
const int PL_SOCK_ERECVTIMEOUT = EAGAIN;
const int PL_SOCK_EMSGSIZE = EMSGSIZE;

int pl_select_read(const PlSocket *socks, int n, bool *ready, int timeout_ms) {
  std::vector<struct pollfd> p(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    p[static_cast<size_t>(i)] = {static_cast<int>(socks[i]), POLLIN, 0};
  int r = poll(p.data(), static_cast<nfds_t>(n), timeout_ms);
  for (int i = 0; i < n; ++i)
    ready[i] = r > 0 && (p[static_cast<size_t>(i)].revents & (POLLIN | POLLHUP | POLLERR));
  return r;
}

int pl_sock_reuse(PlSocket s) {
  int one = 1;
  return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int pl_sock_share(PlSocket s) {
  int one = 1;
  // SO_REUSEPORT is tried only after SO_REUSEADDR succeeds; the result is that of the second call.
  if (setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return -1;
  return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

int pl_sock_v6only(PlSocket s) {
  int one = 1;
  return setsockopt(static_cast<int>(s), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
}

int pl_sock_recv_timeout(PlSocket s, int ms) {
  // Splits milliseconds into seconds and microseconds, for example 2500 gives 2 s and 500000 us.
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int pl_sock_inheritable(PlSocket s) {
  int flags = fcntl(static_cast<int>(s), F_GETFD);
  // 1 only when the flags can be read and FD_CLOEXEC is clear; a socket from pl_socket_tcp or
  // pl_accept reports 0.
  return flags >= 0 && !(flags & FD_CLOEXEC);
}



