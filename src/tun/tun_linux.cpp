// The TUN device on Linux: /dev/net/tun without packet information, with virtio-net headers for
// the host's offloads, one packet per read or write, configured over rtnetlink. The interface is
// not persistent: closing its descriptor removes it, so it is gone at the latest when the process
// ends.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "src/tun/netlink_linux.hpp"
#include "src/tun/tun_device.hpp"
#include "src/tun/vnet_offload.hpp"

namespace ostrelld::tun {
namespace {

namespace asio = boost::asio;

// Packets one read call takes at most: enough to amortise the hand-over to the node, few enough
// that the read loop's buffers (65615 bytes each) stay small.
constexpr std::size_t kBatch = 32;
// A batch stops growing once it holds this much: a few large packets amortise the hand-over as
// well as many small ones, and the buffers behind them stay untouched, out of the resident set.
constexpr std::size_t kBatchBytes = 256 << 10;

using corbel::types::Error;
using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;

// The longest IPv6 packet without jumbograms: its header and 65535 bytes of payload.
constexpr std::size_t kMaxPacketAndHeader = 40 + 65535;

// IPv6 leaves an interface whose MTU is below this.
constexpr std::uint32_t kMinIPv6MTU = 1280;

class fileDescriptor {
 public:
  explicit fileDescriptor(int fd = -1) : fd_(fd) {}
  ~fileDescriptor() { reset(); }
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads wait in poll() on the device and on `wake_`, which Close() signals; Close() then waits for
// the readers and writers inside the device (they hold `mu_` shared) before closing the descriptor,
// so that no call ever uses a descriptor number that may have been reused.
class linuxTUN final : public Device, public LoopDevice {
 public:
  linuxTUN(int fd, int wake, int control, int ifindex, std::uint32_t mtu)
      : fd_(fd), wake_(wake), control_(control), ifindex_(ifindex), mtuSet_(mtu) {}
  ~linuxTUN() override { (void)Close(); }
  linuxTUN(const linuxTUN&) = delete;
  linuxTUN& operator=(const linuxTUN&) = delete;

  Result<std::string> Name() const override {
    ifreq ifr{};
    if (Status s = nameInto(ifr); !s) return s.error();
    return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
  }

  // Asked of the kernel directly rather than over rtnetlink: the packet path on the loop asks
  // now and then, and must never wait on a netlink round trip. The name comes from the interface
  // index, not from the device (TUNGETIFF), whose ioctls all wait for the kernel's global network
  // configuration lock, which a busy host may hold for long.
  Result<std::uint32_t> MTU() const override {
    ifreq ifr{};
    ifr.ifr_ifindex = ifindex_;
    if (::ioctl(control_.get(), SIOCGIFNAME, &ifr) != 0) {
      return SystemError("reading the TUN name", errno);
    }
    if (::ioctl(control_.get(), SIOCGIFMTU, &ifr) != 0) {
      return SystemError("reading the TUN MTU", errno);
    }
    if (ifr.ifr_mtu < 0) return Failure::text("reading the TUN MTU: negative MTU");
    return static_cast<std::uint32_t>(ifr.ifr_mtu);
  }

  // Each read takes one packet; a batch is the packets already waiting after the first, and the
  // segments a large TCP segment is split into.
  std::size_t BatchSize() const override { return kBatch; }

  Result<std::size_t> Read(Buffers buffers, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    const std::size_t room = std::min(buffers.size(), sizes.size());
    if (Status fits = roomToRead(buffers, room, offset); !fits) return fits.error();
    std::shared_lock lock(mu_);
    for (;;) {
      if (fd_.get() < 0) return Error::ErrClosed;
      // Segments left from the last call go first, without waiting.
      std::size_t got = takeSegments(buffers, sizes, 0, room, offset);
      if (got == 0) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return SystemError("waiting for the TUN device", errno);
        }
        if (fds[1].revents != 0) return Error::ErrClosed;
        if ((fds[0].revents & POLLIN) == 0) {
          if (fds[0].revents != 0) return Failure::text("TUN device failed");
          continue;
        }
      }
      auto more = readWaiting(buffers, sizes, got, room, offset);
      if (!more || *more > 0) return more;
    }
  }

  LoopDevice* OnLoop() override { return this; }

  // The first packet comes through the loop's reactor, which cannot miss its arrival; the rest of
  // the batch is read at once, as in Read.
  void AsyncRead(asio::io_context& io, Buffers buffers, std::span<std::size_t> sizes,
                 std::size_t offset, readDone done) override {
    const std::size_t room = std::min(buffers.size(), sizes.size());
    if (Status fits = roomToRead(buffers, room, offset); !fits) {
      return asio::post(io, [done = std::move(done), why = fits.error()] { done(why); });
    }
    // The completion is posted only once `mu_` is let go: it may end in the device's destruction.
    std::shared_lock lock(mu_);
    if (const std::size_t got = fd_.get() < 0 ? 0 : takeSegments(buffers, sizes, 0, room, offset)) {
      auto more = readWaiting(buffers, sizes, got, room, offset);
      lock.unlock();
      return asio::post(io, [done = std::move(done), more = std::move(more)] { done(more); });
    }
    Result<std::shared_ptr<loopReader>> reader = loopReaderOn(io);
    lock.unlock();
    if (!reader) {
      return asio::post(io, [done = std::move(done), why = reader.error()] { done(why); });
    }
    const std::span<std::uint8_t> into = buffers[0].subspan(offset - offload::kHeaderSize);
    asio::dispatch((*reader)->strand, [this, reader = *reader, into, buffers, sizes, room, offset,
                                       done = std::move(done)]() mutable {
      reader->descriptor.async_read_some(
          asio::buffer(into.data(), into.size()),
          asio::bind_executor(
              reader->strand,
              [this, into, buffers, sizes, room, offset, reader, done = std::move(done)](
                  const boost::system::error_code& ec, std::size_t n) mutable {
                if (ec) {
                  const bool closed = ec == asio::error::operation_aborted ||
                                      ec == asio::error::bad_descriptor || closing_.load();
                  return done(closed ? Result<std::size_t>(Error::ErrClosed)
                                     : Result<std::size_t>(
                                           SystemError("reading the TUN device", ec.value())));
                }
                std::shared_lock lock(mu_);
                if (fd_.get() < 0) {
                  lock.unlock();
                  return done(Error::ErrClosed);
                }
                std::size_t got = 0;
                // A packet longer than the room was cut by the kernel: it is dropped.
                if (n <= into.size()) got = take(into.first(n), buffers, sizes, 0, room, offset);
                auto more = readWaiting(buffers, sizes, got, room, offset);
                lock.unlock();
                if (more && *more == 0)
                  return AsyncRead(reader->io, buffers, sizes, offset, std::move(done));
                done(std::move(more));
              }));
    });
  }

  // Consecutive segments of one TCP flow go to the host as one large segment, which its TCP stack
  // takes in one go.
  Result<std::size_t> Write(Buffers buffers, std::size_t offset) override {
    std::shared_lock lock(mu_);
    if (std::any_of(buffers.begin(), buffers.end(),
                    [offset](const auto& b) { return b.size() < offset; }) ||
        offset < offload::kHeaderSize) {
      return Failure::text("packet buffer shorter than its offset");
    }
    outgoing_.clear();
    for (const auto& buffer : buffers) outgoing_.emplace_back(buffer.subspan(offset));
    std::size_t written = 0;
    std::optional<corbel::types::Failure> refused;
    while (written < buffers.size()) {
      if (fd_.get() < 0) return Error::ErrClosed;
      std::span<const std::uint8_t> bytes;
      std::size_t packets = 1;
      if ((packets = offload::tcpRun(std::span(outgoing_).subspan(written))) > 1) {
        merged_.resize(offload::kHeaderSize + kMaxPacketAndHeader);
        const auto run = std::span(outgoing_).subspan(written, packets);
        bytes = std::span(merged_).first(offload::coalesce(run, merged_));
      } else {
        const auto packet = buffers[written].subspan(offset - offload::kHeaderSize);
        offload::encodePlain(packet.first<offload::kHeaderSize>());
        bytes = packet;
      }
      ssize_t n;
      do {
        n = ::write(fd_.get(), bytes.data(), bytes.size());
      } while (n < 0 && errno == EINTR);
      // A packet the kernel refuses keeps none of the others from the host; the first refusal is
      // reported once the batch is through.
      if (n < 0 && !refused) refused = SystemError("writing to the TUN device", errno);
      written += packets;
    }
    if (refused) return *std::move(refused);
    return written;
  }

  Status SetAddress(const Prefix& prefix) override {
    return netlink::AddAddress(ifindex_, prefix.addr, prefix.bits);
  }

  // The MTU given at creation is already set: setting it again would undo an operator's change
  // made since the interface appeared.
  Status SetMTU(std::uint32_t mtu) override {
    if (mtu == mtuSet_.load()) return {};
    if (Status s = netlink::SetMTU(ifindex_, mtu); !s) return s;
    mtuSet_ = mtu;
    return {};
  }

  Status Close() override {
    if (closing_.exchange(true)) return {};
    (void)::eventfd_write(wake_.get(), 1);  // fails only when already signalled enough
    {
      // The loop's read ends with ErrClosed, and its copy of the descriptor goes.
      std::lock_guard lock(loopMu_);
      if (loopReader_) {
        // Its last owner is then on the loop, so it goes there even if the device outlives the
        // loop's context.
        auto& strand = loopReader_->strand;
        asio::post(strand, [reader = std::move(loopReader_)] {
          boost::system::error_code ignored;
          reader->descriptor.close(ignored);
        });
      }
    }
    std::unique_lock lock(mu_);
    fd_.reset();
    return {};
  }

 private:
  // The loop's wait for the device: a descriptor of its own on the loop's reactor, used only on its
  // strand, and closed by Close.
  struct loopReader {
    explicit loopReader(asio::io_context& context)
        : io(context), strand(asio::make_strand(context)), descriptor(strand) {}
    asio::io_context& io;
    asio::strand<asio::io_context::executor_type> strand;
    asio::posix::stream_descriptor descriptor;
  };

  // The interface's current name, which an operator may have changed, into `ifr`.
  Status nameInto(ifreq& ifr) const {
    std::shared_lock lock(mu_);
    if (fd_.get() < 0) return Error::ErrClosed;
    if (::ioctl(fd_.get(), TUNGETIFF, &ifr) != 0) return SystemError("reading the TUN name", errno);
    return {};
  }

  static Status roomToRead(Buffers buffers, std::size_t room, std::size_t offset) {
    if (room == 0 || offset < offload::kHeaderSize ||
        std::any_of(buffers.begin(), buffers.begin() + static_cast<long>(room),
                    [offset](const auto& b) { return b.size() <= offset; })) {
      return Failure::text("no room to read a packet into");
    }
    return {};
  }

  // ErrClosed once the device is closed. Called with `mu_` held shared and the descriptor open.
  Result<std::shared_ptr<loopReader>> loopReaderOn(asio::io_context& io) {
    std::lock_guard lock(loopMu_);
    if (closing_.load()) return Error::ErrClosed;
    if (!loopReader_) {
      fileDescriptor copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
      if (copy.get() < 0) return SystemError("duplicating the TUN descriptor", errno);
      auto reader = std::make_shared<loopReader>(io);
      boost::system::error_code ec;
      reader->descriptor.assign(copy.get(), ec);
      if (ec) return SystemError("waiting for the TUN device on the loop", ec.value());
      copy.release();
      loopReader_ = std::move(reader);
    }
    return loopReader_;
  }

  // After `got` packets, takes the packets already waiting, up to the room and kBatchBytes; the
  // new count, or the read's error when it had none. Called with `mu_` held shared.
  Result<std::size_t> readWaiting(Buffers buffers, std::span<std::size_t> sizes, std::size_t got,
                                  std::size_t room, std::size_t offset) {
    std::size_t bytes =
        std::accumulate(sizes.begin(), sizes.begin() + static_cast<long>(got), std::size_t{0});
    while (got < room && bytes < kBatchBytes) {
      const std::span<std::uint8_t> into = buffers[got].subspan(offset - offload::kHeaderSize);
      const ssize_t n = ::read(fd_.get(), into.data(), into.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        if (got > 0) break;  // what was read goes first; the error comes again
        return SystemError("reading the TUN device", errno);
      }
      // A packet longer than the room is cut by the kernel, which still reports its whole
      // length: it is dropped.
      if (static_cast<std::size_t>(n) > into.size()) continue;
      const std::size_t before = got;
      got = take(into.first(static_cast<std::size_t>(n)), buffers, sizes, got, room, offset);
      bytes = std::accumulate(sizes.begin() + static_cast<long>(before),
                              sizes.begin() + static_cast<long>(got), bytes);
    }
    return got;
  }

  // A packet just read into buffers[got], its header included: kept where it lies, or dropped, or
  // (a large TCP segment) staged and split into segments from buffers[got] on. The new count.
  std::size_t take(std::span<std::uint8_t> read, Buffers buffers, std::span<std::size_t> sizes,
                   std::size_t got, std::size_t room, std::size_t offset) {
    if (read.size() < offload::kHeaderSize) return got;
    const auto h = offload::decode(read.first<offload::kHeaderSize>());
    auto packet = read.subspan(offload::kHeaderSize);
    if (h.gsoType == offload::kGsoTCPv6) {
      const std::size_t segments = offload::tcpSegments(packet, h.gsoSize).count();
      if (segments == 0) return got;
      if (segments > 1) {
        staged_.assign(packet.begin(), packet.end());
        segments_ = offload::tcpSegments(staged_, h.gsoSize);
        nextSegment_ = 0;
        return takeSegments(buffers, sizes, got, room, offset);
      }
      // One segment long: it needs no more than its checksum, in place.
    } else if (h.gsoType != offload::kGsoNone) {
      return got;  // not offered to the device
    }
    if ((h.flags & offload::kNeedsChecksum) != 0 && !offload::completeChecksum(packet, h)) {
      return got;
    }
    sizes[got] = packet.size();
    return got + 1;
  }

  // Moves staged segments into buffers[got..room); the new count.
  std::size_t takeSegments(Buffers buffers, std::span<std::size_t> sizes, std::size_t got,
                           std::size_t room, std::size_t offset) {
    for (; got < room && nextSegment_ < segments_.count(); ++nextSegment_) {
      const std::size_t n = segments_.write(nextSegment_, buffers[got].subspan(offset));
      if (n > 0) sizes[got++] = n;
    }
    return got;
  }

  mutable std::shared_mutex mu_;
  fileDescriptor fd_;  // -1 once closed; changed only under `mu_` held exclusively
  const fileDescriptor wake_;
  const fileDescriptor control_;  // a socket for the interface's settings
  const int ifindex_;
  std::atomic<std::uint32_t> mtuSet_;  // the MTU this device last gave the interface
  std::atomic<bool> closing_{false};
  // The reading thread's: the large TCP segment being split, and the next of its segments.
  std::vector<std::uint8_t> staged_;
  // The writing thread's: the packets of a batch, and a large segment made of some of them.
  std::vector<std::span<const std::uint8_t>> outgoing_;
  std::vector<std::uint8_t> merged_;
  offload::tcpSegments segments_{{}, 0};
  std::size_t nextSegment_ = 0;
  std::mutex loopMu_;
  std::shared_ptr<loopReader> loopReader_;  // made by the first AsyncRead, under `loopMu_`
};

}  // namespace

Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, std::uint32_t mtu) {
  const std::string what = "creating TUN interface " + name;
  ifreq ifr{};
  if (name.empty() || name.size() >= sizeof ifr.ifr_name) {
    return Failure::text(what + ": invalid name");
  }
  fileDescriptor fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return SystemError(what, errno);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return SystemError(what, errno);
  // The host may then hand over TCP segments of up to 64 KiB with their checksums unfinished, so
  // that its TCP stack runs once per 64 KiB instead of once per MTU. Without the offloads (an old
  // kernel) the headers just say that nothing is to be done.
  (void)::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO6);

  const std::string created(ifr.ifr_name, ::strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
  const unsigned index = ::if_nametoindex(created.c_str());
  if (index == 0) return SystemError(what, errno);
  const int ifindex = static_cast<int>(index);
  const std::uint32_t usable = std::max(mtu, kMinIPv6MTU);
  if (Status s = netlink::SetMTU(ifindex, usable); !s) {
    return Failure::wrap(what, s.error());
  }
  if (Status s = netlink::SetUp(ifindex); !s) return Failure::wrap(what, s.error());

  fileDescriptor wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) return SystemError(what, errno);
  fileDescriptor control(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return SystemError(what, errno);
  return std::unique_ptr<Device>(
      std::make_unique<linuxTUN>(fd.release(), wake.release(), control.release(), ifindex, usable));
}

// The driver is part of the kernel.
void RemoveTUNDriver() {}

// Creating an interface takes CAP_NET_ADMIN, which the process as a whole has or lacks.
Status RunAsSystem(const std::function<Status()>& fn) {
  return fn();
}

}  // namespace ostrelld::tun
