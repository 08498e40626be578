#include "src/tun/netlink_linux.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "src/tun/tun_device.hpp"

namespace ostrelld::tun::netlink {
namespace {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;

Failure malformed(const std::string& what) {
  return Failure::text(what + ": malformed netlink reply");
}

// One request message: header, fixed body, attributes, each aligned as netlink wants.
class message {
 public:
  // NLM_F_ACK is what lets transact finish: its loop ends in success only on the acknowledgement.
  // nlmsg_len stays zero until bytes() fills it in.
  message(std::uint16_t type, std::uint16_t flags) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    h.nlmsg_seq = kSeq;
    append(&h, sizeof h, NLMSG_ALIGNTO);
  }

  template <typename T>
  void body(const T& fixed) {
    append(&fixed, sizeof fixed, NLMSG_ALIGNTO);
  }

  // rta_len counts the attribute header and the data but not the padding after them: a 4-byte MTU
  // gives 8, a 16-byte address 20.
  void attr(std::uint16_t type, const void* data, std::size_t size) {
    rtattr a{};
    a.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    a.rta_type = type;
    append(&a, sizeof a, RTA_ALIGNTO);
    append(data, size, RTA_ALIGNTO);
  }

  // The finished message.
  std::span<const std::uint8_t> bytes() {
    // The length is known only now, so it is patched into the header. The span points into buf_,
    // so it holds only while the message lives and nothing more is appended.
    const auto length = static_cast<std::uint32_t>(buf_.size());
    std::memcpy(buf_.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
    return buf_;
  }

  // One constant is enough because transact opens a new socket for each request.
  static constexpr std::uint32_t kSeq = 1;

 private:
  void append(const void* data, std::size_t size, std::size_t align) {
    const std::size_t at = buf_.size();
    // Rounds the end up and zeroes the gap: 6 bytes at offset 16 with alignment 4 give (16 + 6 +
    // 3) / 4 * 4 = 24, so two bytes are padding and the next append starts aligned.
    buf_.resize((at + size + align - 1) / align * align, 0);
    std::memcpy(buf_.data() + at, data, size);
  }

  std::vector<std::uint8_t> buf_;
};

class socketFd {
 public:
  socketFd() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~socketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  socketFd(const socketFd&) = delete;
  socketFd& operator=(const socketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sends `request` to the kernel and reads until its acknowledgement; the acknowledgement's error
// is the outcome.
Status transact(const std::string& what, message& request) {
  socketFd fd;
  if (fd.get() < 0) return SystemError(what, errno);
  // A kernel that never answers must not hang the caller.
  const timeval timeout{.tv_sec = 5, .tv_usec = 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return SystemError(what, errno);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
    return SystemError(what, errno);
  }
  const auto out = request.bytes();
  const ssize_t sent = ::sendto(fd.get(), out.data(), out.size(), 0,
                                reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  if (sent < 0) return SystemError(what, errno);
  if (static_cast<std::size_t>(sent) != out.size()) return Failure::text(what + ": short send");

  alignas(nlmsghdr) std::array<std::uint8_t, 32768> buf;
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd.get(), &mh, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SystemError(what, errno);
    }
    if ((mh.msg_flags & MSG_TRUNC) != 0) return malformed(what);
    if (from.nl_pid != 0) continue;  // only the kernel speaks here

    std::span<const std::uint8_t> rest(buf.data(), static_cast<std::size_t>(got));
    while (rest.size() >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, rest.data(), sizeof h);
      if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > rest.size()) return malformed(what);
      const auto payload = rest.subspan(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
      rest = rest.subspan(std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), rest.size()));
      if (h.nlmsg_seq != message::kSeq) continue;
      if (h.nlmsg_type == NLMSG_ERROR) {
        int error = 0;
        if (payload.size() < sizeof error) return malformed(what);
        std::memcpy(&error, payload.data(), sizeof error);
        if (error == 0) return {};
        return SystemError(what, error < 0 ? -error : EPROTO);
      }
    }
  }
}

std::string onInterface(const char* action, int ifindex) {
  return std::string(action) + " of interface " + std::to_string(ifindex);
}

// A nonzero `change` limits the update to the flag bits it names, so SetUp touches IFF_UP alone;
// with both 0, as in SetMTU, the flags stay as they are. Without NLM_F_CREATE the request only
// alters an existing interface.
Status setLink(const std::string& what, int ifindex, unsigned flags, unsigned change,
               const std::uint32_t* mtu) {
  message request(RTM_NEWLINK, 0);
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = ifindex;
  info.ifi_flags = flags;
  info.ifi_change = change;
  request.body(info);
  if (mtu != nullptr) request.attr(IFLA_MTU, mtu, sizeof *mtu);
  return transact(what, request);
}

}  // namespace

Status AddAddress(int ifindex, const address::Address& addr, std::uint8_t prefixLength) {
  message request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  ifaddrmsg info{};
  info.ifa_family = AF_INET6;
  info.ifa_prefixlen = prefixLength;
  info.ifa_flags = IFA_F_NODAD;
  info.ifa_scope = RT_SCOPE_UNIVERSE;
  info.ifa_index = static_cast<std::uint32_t>(ifindex);
  request.body(info);
  // For IPv6, IFA_ADDRESS names a peer when it differs from IFA_LOCAL, so both carry the same
  // address.
  request.attr(IFA_LOCAL, addr.data(), addr.size());
  request.attr(IFA_ADDRESS, addr.data(), addr.size());
  const std::uint32_t flags = IFA_F_NODAD;
  request.attr(IFA_FLAGS, &flags, sizeof flags);
  return transact(onInterface("setting the address", ifindex), request);
}

Status SetMTU(int ifindex, std::uint32_t mtu) {
  return setLink(onInterface("setting the MTU", ifindex), ifindex, 0, 0, &mtu);
}

Status SetUp(int ifindex) {
  return setLink("bringing up interface " + std::to_string(ifindex), ifindex, IFF_UP, IFF_UP,
                 nullptr);
}

}  // namespace ostrelld::tun::netlink
