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

// The size of the datagrams of a coalesced run (the last may be shorter); a message the kernel
// did not coalesce is one datagram.
std::size_t coalescedSize(const msghdr& hdr) {
  for (const cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm != nullptr;
       cm = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), const_cast<cmsghdr*>(cm))) {
    if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO ||
        cm->cmsg_len < CMSG_LEN(sizeof(int))) {
      continue;
    }
    int size = 0;
    std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
    if (size > 0) return static_cast<std::size_t>(size);
  }
  return SIZE_MAX;
}

}  // namespace

void tuneQuicSocket(boost::asio::ip::udp::socket& socket) {
  growBuffers(socket.native_handle());
  // Without it (kernels before 5.0) every datagram is a message of its own, as before.
  const int on = 1;
  setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on));
}

const std::size_t quicSocket::kReceiveBytes = kSlots * kSlotSize;

void quicSocket::drain() {
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iovs{};
  std::array<sockaddr_storage, kSlots> names{};
  // Per slot: the size of the datagrams coalesced in it, when they were.
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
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
      const std::size_t segment = std::min(coalescedSize(hdr), received.size());
      for (std::size_t at = 0; at < received.size() && socket_.is_open(); at += segment) {
        handlers_.datagram(received.subspan(at, std::min(segment, received.size() - at)), *from);
      }
    }
    if (socket_.is_open()) handlers_.batchEnd();
  }
  // The rest after other work has had its turn: on this thread, since waking another for it would
  // only move the socket to another CPU.
  boost::asio::defer(strand_, [self = shared_from_this()] { self->drain(); });
}

std::size_t quicSocket::send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                             std::span<const std::size_t> sizes) {
  std::array<mmsghdr, kMaxMessages> msgs{};
  std::array<iovec, kMaxMessages> iovs{};
  // One control message per offloaded send: the segment size.
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint16_t));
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
      if (packets > 1) {
        hdr.msg_control = controls[count].data();
        hdr.msg_controllen = kControl;
        cmsghdr* cm = CMSG_FIRSTHDR(&hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size16 = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &size16, sizeof(size16));
      }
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
