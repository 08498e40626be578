#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "src/core/link_protocol.hpp"
#include "src/core/quic_udp.hpp"
#include "src/core/uri.hpp"

namespace ostrelld::core {

using corbel::types::Result;

namespace {

// recvmmsg slots, each as large as a run of datagrams the kernel may coalesce into one (UDP GRO):
// a sender's segmented burst then arrives in one piece, not as one message per datagram. A slot
// that holds one small datagram touches only its first page of the buffer.
constexpr std::size_t kSlots = 32;
constexpr std::size_t kSlotSize = 65536;
// Rounds of recvmmsg before the strand gets a turn for other work.
constexpr int kRoundsPerTurn = 8;
// What one offloaded send may carry: the kernel's limits on segments and on the whole payload.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
// Messages per sendmmsg.
constexpr std::size_t kMaxMessages = 64;
// Socket buffers: a burst of a fast link must not overflow them before the loop reads.
constexpr int kBufferBytes = 4 << 20;

// As large as the kernel allows; root may pass its limit.
void growBuffers(int fd) {
  for (const auto& [force, plain] :
       {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (setsockopt(fd, SOL_SOCKET, force, &kBufferBytes, sizeof(kBufferBytes)) != 0) {
      setsockopt(fd, SOL_SOCKET, plain, &kBufferBytes, sizeof(kBufferBytes));
    }
  }
}

// What a received message's control data tells: the size of the datagrams of a coalesced run (the
// last may be shorter; SIZE_MAX when the kernel did not coalesce), and the address they were sent
// to (unspecified unless the socket reports it), as the socket's family spells it.
struct arrival {
  std::size_t segment = SIZE_MAX;
  boost::asio::ip::address to;
};

arrival arrivalOf(const msghdr& hdr) {
  arrival out;
  for (const cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm != nullptr;
       cm = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), const_cast<cmsghdr*>(cm))) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
        cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
      if (size > 0) out.segment = static_cast<std::size_t>(size);
    } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO &&
               cm->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
      out.to = boost::asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
    } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO &&
               cm->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      // A link-local address means something only with its interface.
      const bool linkLocal = IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr);
      out.to = boost::asio::ip::address_v6(bytes, linkLocal ? info.ipi6_ifindex : 0);
    }
  }
  return out;
}

// Appends a control message to `hdr`, whose control buffer has room for it.
template <typename T>
void appendControl(msghdr& hdr, int level, int type, const T& value) {
  auto* cm =
      reinterpret_cast<cmsghdr*>(static_cast<std::uint8_t*>(hdr.msg_control) + hdr.msg_controllen);
  cm->cmsg_level = level;
  cm->cmsg_type = type;
  cm->cmsg_len = CMSG_LEN(sizeof(T));
  std::memcpy(CMSG_DATA(cm), &value, sizeof(T));
  hdr.msg_controllen += CMSG_SPACE(sizeof(T));
}

// The source address of a reply as the socket's family takes it.
in_pktinfo sourceV4(const boost::asio::ip::address& source) {
  in_pktinfo info{};
  if (source.is_v4()) info.ipi_spec_dst.s_addr = htonl(source.to_v4().to_uint());
  return info;
}
in6_pktinfo sourceV6(const boost::asio::ip::address& source) {
  const auto v6 =
      source.is_v6() ? source.to_v6()
                     : boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, source.to_v4());
  in6_pktinfo info{};
  const auto bytes = v6.to_bytes();
  std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
  info.ipi6_ifindex = v6.scope_id();
  return info;
}

}  // namespace

void tuneQuicSocket(boost::asio::ip::udp::socket& socket) {
  growBuffers(socket.native_handle());
  // Without it (kernels before 5.0) every datagram is a message of its own, as before.
  const int on = 1;
  setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on));
}

// On an IPv6 socket, IPv4 datagrams report their address too, mapped into IPv6.
void reportQuicDestinations(boost::asio::ip::udp::socket& socket,
                            const boost::asio::ip::udp& protocol) {
  const int on = 1;
  if (protocol == boost::asio::ip::udp::v6()) {
    setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
  } else {
    setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  }
}

const std::size_t quicSocket::kReceiveBytes = kSlots * kSlotSize;

void quicSocket::drain() {
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iovs{};
  std::array<sockaddr_storage, kSlots> names{};
  // Per slot: the size of the datagrams coalesced in it, when they were, and where they were sent.
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControl>, kSlots> controls{};
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    if (!socket_.is_open()) return;
    for (std::size_t i = 0; i < kSlots; ++i) {
      iovs[i] = {rx_.get() + i * kSlotSize, kSlotSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(names[i]);
      msgs[i].msg_hdr.msg_control = controls[i].data();
      msgs[i].msg_hdr.msg_controllen = kControl;
    }
    const int n = recvmmsg(socket_.native_handle(), msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      // Nothing more, or an error: one the kernel queued from an ICMP message (a reject, an
      // unreachable host), which reading cleared, or a passing shortage. Either way the socket
      // keeps serving its links: wait for the next datagram.
      if (socket_.is_open()) waitReadable();
      return;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) && socket_.is_open(); ++i) {
      const auto& hdr = msgs[i].msg_hdr;
      // ngtcp2 asserts on an empty datagram: no QUIC packet is empty.
      if ((hdr.msg_flags & MSG_TRUNC) != 0 || msgs[i].msg_len == 0) continue;
      const auto from = endpointFrom(hdr.msg_name, hdr.msg_namelen);
      if (!from) continue;
      const std::span<const std::uint8_t> received(rx_.get() + i * kSlotSize, msgs[i].msg_len);
      const arrival how = arrivalOf(hdr);
      const std::size_t segment = std::min(how.segment, received.size());
      for (std::size_t at = 0; at < received.size() && socket_.is_open(); at += segment) {
        handlers_.datagram(received.subspan(at, std::min(segment, received.size() - at)), *from,
                           how.to);
      }
    }
    if (socket_.is_open()) handlers_.batchEnd();
  }
  // The rest after other work has had its turn: on this thread, since waking another for it would
  // only move the socket to another CPU.
  boost::asio::defer(strand_, [self = shared_from_this()] { self->drain(); });
}

std::size_t quicSocket::send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                             std::span<const std::size_t> sizes, const address& source) {
  std::array<mmsghdr, kMaxMessages> msgs{};
  std::array<iovec, kMaxMessages> iovs{};
  // Per message: the segment size of an offloaded send, and the source address of a reply.
  constexpr std::size_t kControl =
      CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo));
  const bool fromSource = !connected_ && !source.is_unspecified();
  const bool v6 = local_.protocol() == udp::v6();
  const in_pktinfo infoV4 = fromSource && !v6 ? sourceV4(source) : in_pktinfo{};
  const in6_pktinfo infoV6 = fromSource && v6 ? sourceV6(source) : in6_pktinfo{};
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControl>, kMaxMessages> controls{};
  std::array<std::size_t, kMaxMessages> packetsOf{};
  std::size_t sent = 0, offset = 0;
  while (sent < sizes.size() && socket_.is_open()) {
    // Runs of equal packets, the last of each run no larger than the others, as the offload wants.
    std::size_t count = 0, next = sent, at = offset;
    for (; count < kMaxMessages && next < sizes.size(); ++count) {
      const std::size_t segment = sizes[next];
      std::size_t packets = 1, bytes = segment;
      while (gso_ && next + packets < sizes.size() && packets < kMaxSegments &&
             sizes[next + packets] <= segment && bytes + sizes[next + packets] <= kMaxGsoBytes) {
        bytes += sizes[next + packets];
        ++packets;
        if (sizes[next + packets - 1] < segment) break;
      }
      iovs[count] = {const_cast<std::uint8_t*>(data.data() + at), bytes};
      auto& hdr = msgs[count].msg_hdr;
      hdr = {};
      hdr.msg_iov = &iovs[count];
      hdr.msg_iovlen = 1;
      if (!connected_) {
        hdr.msg_name = const_cast<sockaddr*>(to.data());
        hdr.msg_namelen = static_cast<socklen_t>(to.size());
      }
      hdr.msg_control = controls[count].data();
      if (packets > 1) {
        appendControl(hdr, SOL_UDP, UDP_SEGMENT, static_cast<std::uint16_t>(segment));
      }
      if (fromSource && v6) appendControl(hdr, IPPROTO_IPV6, IPV6_PKTINFO, infoV6);
      if (fromSource && !v6) appendControl(hdr, IPPROTO_IP, IP_PKTINFO, infoV4);
      if (hdr.msg_controllen == 0) hdr.msg_control = nullptr;
      packetsOf[count] = packets;
      next += packets;
      at += bytes;
    }
    const int n = sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(count), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
      if (errno == EINTR) continue;
      if (gso_ && (errno == EIO || errno == EINVAL) && packetsOf[0] > 1) {
        gso_ = false;  // no offload here (a device without checksum offload, say)
        continue;
      }
      // Refused or unreachable: the first message is lost, as a network would lose it.
      sent += packetsOf[0];
      offset += iovs[0].iov_len;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      sent += packetsOf[static_cast<std::size_t>(i)];
      offset += iovs[static_cast<std::size_t>(i)].iov_len;
    }
  }
  return socket_.is_open() ? sent : sizes.size();
}

}  // namespace ostrelld::core
