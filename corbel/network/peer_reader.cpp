#include <boost/asio/post.hpp>

#include "corbel/network/frame_scanner.hpp"
#include "corbel/network/peers.hpp"
#include "corbel/network/pool.hpp"

namespace corbel::network {

using types::Status;

void peerReader::start(Finished finished) {
  finished_ = std::move(finished);
  rbuf_ = allocBytes(kBufferSize);
  next();
}

void peerReader::next() {
  const frameScan scan = scanFrames(std::span(rbuf_).subspan(start_, end_ - start_),
                                    peer_.core->config.peerMaxMessageSize, batch_);
  if (scan.frames > 0) {
    start_ += scan.consumed;
    const auto frames = std::span(batch_).first(scan.frames);
    // Seen on the wire now, however long the link's actor takes to handle them: a keep-alive
    // owed for them goes out on time even while this node is busy.
    for (const auto& frame : frames) {
      if (!frame.empty()) peer_.watchdog.received(static_cast<wirePacketType>(frame[0]));
    }
    handOver(frames);
    return;
  }
  if (!scan.error.ok()) return finish(scan.error);
  if (scan.nextLength && scan.nextHeader + *scan.nextLength > rbuf_.size()) {
    start_ += scan.nextHeader;
    return gather(*scan.nextLength);
  }
  readMore();
}

// The frames stay in rbuf_ until the actor has handled them: nothing reads before that.
void peerReader::handOver(std::span<const std::span<const std::uint8_t>> frames) {
  peer_.actor.act([self = peer_.shared_from_this(), frames] {
    for (const auto& frame : frames) {
      if (auto st = self->_handlePacket(frame); !st) {
        self->_flushInbound();  // what came before the bad frame was good
        return self->reader.finish(st);
      }
    }
    self->_flushInbound();
    self->reader.next();
  });
}

std::size_t peerReader::nextBufferSize() const {
  const std::size_t size = rbuf_.size();
  if (lastRead_ == lastOffered_ && size < kBusySize) return size * 2;
  // The incomplete frame kept at the front must still fit, with room to read behind it.
  if (lastRead_ < size / 8 && size > kBufferSize && (end_ - start_) < size / 4) return size / 2;
  return size;
}

// Keeps the incomplete frame at the front and reads behind it.
void peerReader::readMore() {
  const auto pending = std::span(rbuf_).subspan(start_, end_ - start_);
  if (const std::size_t size = nextBufferSize(); size != rbuf_.size()) {
    Bytes resized = allocBytes(size);
    std::copy(pending.begin(), pending.end(), resized.begin());
    freeBytes(std::move(rbuf_));
    rbuf_ = std::move(resized);
  } else {
    std::copy(pending.begin(), pending.end(), rbuf_.begin());
  }
  end_ = pending.size();
  start_ = 0;
  lastOffered_ = rbuf_.size() - end_;
  peer_.watchdog.listening();
  peer_.conn->async_read_some(std::span(rbuf_).subspan(end_),
                              [self = peer_.shared_from_this()](types::Result<std::size_t> n) {
                                self->watchdog.busy();
                                if (!n) return self->reader.finish(std::move(n).error());
                                self->reader.lastRead_ = *n;
                                self->reader.end_ += *n;
                                self->reader.next();
                              });
}

void peerReader::gather(std::size_t size) {
  // With room in front: a traffic message keeps this buffer as its payload's, and a forwarded one
  // is framed again in place.
  gathered_ = allocPacket(size);
  have_ = end_ - start_;
  std::copy_n(rbuf_.begin() + static_cast<std::ptrdiff_t>(start_), have_, gathered_.data());
  start_ = end_ = 0;
  readGathered();
}

void peerReader::readGathered() {
  if (have_ < gathered_.size()) {
    peer_.watchdog.listening();
    peer_.conn->async_read_some(gathered_.bytes().subspan(have_),
                                [self = peer_.shared_from_this()](types::Result<std::size_t> n) {
                                  self->watchdog.busy();
                                  if (!n) return self->reader.finish(std::move(n).error());
                                  self->reader.have_ += *n;
                                  self->reader.readGathered();
                                });
    return;
  }
  if (!gathered_.empty()) peer_.watchdog.received(static_cast<wirePacketType>(gathered_.data()[0]));
  peer_.actor.act([self = peer_.shared_from_this()] {
    peerReader& reader = self->reader;
    Status handled = self->_handleGathered(std::move(reader.gathered_));
    self->_flushInbound();
    if (!handled) return reader.finish(handled);
    reader.next();
  });
}

// Once per link, so the hand-over to the loop may allocate.
void peerReader::finish(Status error) {
  freePacket(std::move(gathered_));
  freeBytes(std::move(rbuf_));
  asio::post(peer_.core->io, [finished = std::move(finished_), error = std::move(error)]() mutable {
    finished(std::move(error));
  });
}

}  // namespace corbel::network
