#include "src/ipv6rwc/ipv6rwc.hpp"

#include <utility>

#include "src/ipv6rwc/key_store.hpp"

namespace ostrelld::ipv6rwc {

ReadWriteCloser::ReadWriteCloser(NodeConn& core, Config config)
    : store_(std::make_shared<keyStore>(core, std::move(config))) {
  // The hook captures the shared pointer and not `this`, so it doesn't depend on the adapter's
  // lifetime. update records the key and sends the packet waiting for its address, if there is
  // one.
  core.SetPathNotify([store = store_](const corbel::types::PublicKey& key) { store->update(key); });
}

ReadWriteCloser::~ReadWriteCloser() = default;

const address::Address& ReadWriteCloser::Address() const {
  return store_->address();
}

void ReadWriteCloser::WriteBatch(
    std::span<const std::span<const std::uint8_t>> packets,
    const std::function<void(const corbel::types::Failure&)>& refused) {
  store_->writeBatch(packets, refused);
}

boost::asio::io_context* ReadWriteCloser::Loop() const {
  LoopConn* loop = store_->core().OnLoop();
  return loop != nullptr ? &loop->io() : nullptr;
}

void ReadWriteCloser::AsyncWriteBatch(
    corbel::actor::Actor& from, std::span<const std::span<const std::uint8_t>> packets,
    const std::function<void(const corbel::types::Failure&)>& refused) {
  store_->writeBatch(packets, refused, &from);
}

void ReadWriteCloser::AsyncReadBatch(std::span<std::span<std::uint8_t>> buffers,
                                     std::span<std::size_t> sizes, LoopConn::batchDone done) {
  store_->asyncReadBatch(buffers, sizes, std::move(done));
}

corbel::types::Result<std::size_t> ReadWriteCloser::Write(std::span<const std::uint8_t> packet) {
  return store_->writePC(packet);
}

corbel::types::Result<std::size_t> ReadWriteCloser::Read(std::span<std::uint8_t> buffer) {
  return store_->readPC(buffer);
}

corbel::types::Result<std::size_t> ReadWriteCloser::ReadBatch(
    std::span<std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes) {
  return store_->readBatch(buffers, sizes);
}

std::uint64_t ReadWriteCloser::MaxMTU() const {
  return store_->maxMTU();
}

void ReadWriteCloser::SetMTU(std::uint64_t mtu) {
  store_->setMTU(mtu);
}

std::uint64_t ReadWriteCloser::MTU() const {
  return store_->mtu();
}

corbel::types::Status ReadWriteCloser::Close() {
  // The status is kept before Stop runs, so a failed close still stops the core and is still
  // reported.
  corbel::types::Status closed = store_->core().ClosePacketConn();
  store_->core().Stop();
  return closed;
}

}  // namespace ostrelld::ipv6rwc
