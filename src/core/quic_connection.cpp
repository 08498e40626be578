/*
 * Drives one QUIC connection through ngtcp2 and offers its single bidirectional stream as a byte
 * stream with at most one read and one write pending. Datagrams enter through receive; ngtcp2
 * reports events to the callbacks, which record them, and serviceRead and serviceWrite then
 * complete whatever was waiting. Written bytes stay in tx_ until acknowledged, while flush turns
 * them into packets and re-arms the timer. A connection goes from handshaking to open, then
 * through closing or draining to gone, and can skip steps when it fails. The code relies on
 * running on the socket's strand; only the peer's close error has a lock.
 */
#include "src/core/quic_connection.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <boost/asio/error.hpp>
#include <chrono>
#include <cstring>

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;
namespace error = boost::asio::error;
using boost::system::error_code;

namespace {

// Datagrams no larger than fit the usual 1500-byte path after IPv6 and UDP headers.
constexpr std::size_t kMaxUdpPayload = 1452;
// For both IDs a client makes up. A server connection gets its length from the caller, and later
// IDs have the length ngtcp2 asks for.
constexpr std::size_t kCidLength = 16;
// Flow-control windows: small to start, grown by ngtcp2's auto-tuning up to these, which let one
// link pass well beyond a gigabit at loopback and LAN round trips.
constexpr std::uint64_t kInitialStreamWindow = 1 << 20;
// 1.5 MiB, half as much again as the stream's 1 MiB, so the one stream reaches its own limit
// before the connection's. The maxima below keep the same ratio, 24 MiB to 16 MiB.
constexpr std::uint64_t kInitialWindow = 3 << 19;
constexpr std::uint64_t kMaxStreamWindow = 16 << 20;
constexpr std::uint64_t kMaxWindow = 24 << 20;
// A write completes while less than this waits for its acknowledgement.
constexpr std::uint64_t kSendLimit = 4 << 20;
// Written bytes are kept in chunks of at least this size.
constexpr std::size_t kChunk = 64 << 10;
// Bounds one pass of writePackets: at 1452 bytes each, out_ takes at most 92,928 bytes.
constexpr std::size_t kMaxPacketsPerWrite = 64;

// Has to be the steady clock in nanoseconds: armTimer turns ngtcp2's expiry, which counts on this
// scale, straight back into a steady_clock time point.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The length must not exceed NGTCP2_MAX_CIDLEN, the size of the array in ngtcp2_cid.
ngtcp2_cid randomCid(std::size_t length) {
  ngtcp2_cid cid{};
  cid.datalen = length;
  randombytes_buf(cid.data, length);
  return cid;
}

Failure ngtcp2Error(const char* what, int liberr) {
  return Failure::text(std::string("quic: ") + what + ": " + ngtcp2_strerror(liberr));
}

}  // namespace

// ngtcp2's callbacks, each handing its event to the connection named by `user_data`.
struct linkQUICStream::callbacks {
  static linkQUICStream& self(void* user) { return *static_cast<linkQUICStream*>(user); }

  // Looks conn_ up on each call, so the reference can be filled in by the constructor, before the
  // ngtcp2 connection exists.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<linkQUICStream*>(ref->user_data)->conn_;
  }
  static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, length);
  }
  // The dialling side opens the link's stream as soon as the handshake allows; the listening side
  // waits for streamOpened instead.
  static int handshakeCompleted(ngtcp2_conn* conn, void* user) {
    if (ngtcp2_conn_is_server(conn) == 0) self(user).tryOpenStream();
    return 0;
  }
  static int extendMaxStreams(ngtcp2_conn* conn, std::uint64_t, void* user) {
    if (ngtcp2_conn_is_server(conn) == 0) self(user).tryOpenStream();
    return 0;
  }
  static int streamOpen(ngtcp2_conn*, std::int64_t id, void* user) {
    self(user).streamOpened(id);
    return 0;
  }
  // Bytes of any other stream (one the dialled side may open) are dropped: that stream's own
  // credit never grows, but the connection's comes back, or they would eat the link's window.
  static int recvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t length, void* user, void*) {
    auto& s = self(user);
    if (id == s.stream_) {
      s.streamData({data, length}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    } else {
      ngtcp2_conn_extend_max_offset(conn, length);
    }
    return 0;
  }
  // ngtcp2 reports acknowledged data in order and without gaps, so the end of the range says it
  // all: offset 1000 with length 500 means that everything before 1500 has arrived.
  static int ackedStreamDataOffset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                   std::uint64_t length, void* user, void*) {
    auto& s = self(user);
    if (id == s.stream_) s.streamAcked(offset + length);
    return 0;
  }
  // Only a flag is set, because closing writes a packet and ngtcp2 must not be entered again from
  // its own callback. receive acts on it once the packet has been read.
  static int streamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                         void*) {
    auto& s = self(user);
    if (id == s.stream_) s.streamEnded();
    return 0;
  }
  // Recorded only: serviceRead hands out the bytes already buffered before it reports the reset.
  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user,
                         void*) {
    auto& s = self(user);
    if (id == s.stream_) s.resetReceived_ = true;
    return 0;
  }
  static int newToken(ngtcp2_conn*, const ngtcp2_vec* token, void* user) {
    auto& s = self(user);
    s.tokens_->put(s.remoteText_, {token->base, token->base + token->len});
    return 0;
  }
  // The reset token is derived from the secret and the ID, so it can be computed again from these
  // two without a stored copy. The owner hears of the ID here, before ngtcp2 can send it to the
  // peer.
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                             void* user) {
    auto& s = self(user);
    *cid = randomCid(length);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, s.resetSecret_.data(),
                                                     s.resetSecret_.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (auto owner = s.owner_.lock()) owner->cidAdded({cid->data, cid->datalen}, s);
    return 0;
  }
  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto& s = self(user);
    if (auto owner = s.owner_.lock()) owner->cidRemoved({cid->data, cid->datalen});
    return 0;
  }
};

// The base class reads the strand from the parameter before socket_ takes it over; the later
// initialisers use socket_, which therefore must stay declared ahead of local_, timer_ and
// linger_.
linkQUICStream::linkQUICStream(std::shared_ptr<quicSocket> socket,
                               std::shared_ptr<const quicIdentity> identity,
                               const quicSettings& settings,
                               std::shared_ptr<quicConnectionOwner> owner,
                               const udp::endpoint& remote, const boost::asio::ip::address& local)
    : StrandStream(socket->strand()),
      socket_(std::move(socket)),
      identity_(std::move(identity)),
      settings_(settings),
      owner_(std::move(owner)),
      remote_(remote),
      source_(local),
      local_(endpointText(socket_->localFor(local))),
      remoteText_(endpointText(remote)),
      timer_(socket_->strand()),
      linger_(socket_->strand()) {
  connRef_.get_conn = callbacks::getConn;
  connRef_.user_data = this;
  // A server connection has this replaced by the caller's secret before setUp derives the first
  // token from it.
  randombytes_buf(resetSecret_.data(), resetSecret_.size());
}

// Frees what end did not, as after a failed setUp; end sets both pointers to null, so nothing is
// freed twice.
linkQUICStream::~linkQUICStream() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

Result<std::shared_ptr<linkQUICStream>> linkQUICStream::client(
    std::shared_ptr<quicSocket> socket, std::shared_ptr<const quicIdentity> identity,
    const quicSettings& settings, std::shared_ptr<quicConnectionOwner> owner,
    const std::string& serverName, const udp::endpoint& remote,
    std::shared_ptr<quicTokenStore> tokens) {
  auto conn = std::make_shared<linkQUICStream>(std::move(socket), std::move(identity), settings,
                                               std::move(owner), remote);
  // Makes end close the socket along with the connection. The token must also be in place before
  // setUp, which copies it into the settings.
  conn->ownsSocket_ = true;
  conn->token_ = tokens->pop(conn->remoteText_);
  conn->tokens_ = std::move(tokens);
  const ngtcp2_cid dcid = randomCid(kCidLength), scid = randomCid(kCidLength);
  if (auto set = conn->setUp(false, dcid, scid, nullptr, NGTCP2_PROTO_VER_V1, serverName); !set) {
    return set.error();
  }
  // Sends the first handshake packet. This cannot happen in the constructor: the timer's handler
  // takes shared_from_this, which needs the shared pointer to exist.
  conn->flush();
  return conn;
}

Result<std::shared_ptr<linkQUICStream>> linkQUICStream::server(
    std::shared_ptr<quicSocket> socket, std::shared_ptr<const quicIdentity> identity,
    const quicSettings& settings, std::shared_ptr<quicConnectionOwner> owner,
    const ngtcp2_pkt_hd& initial, const udp::endpoint& remote,
    const boost::asio::ip::address& local, const ResetSecret& resetSecret, std::size_t cidLength) {
  auto conn = std::make_shared<linkQUICStream>(std::move(socket), std::move(identity), settings,
                                               std::move(owner), remote, local);
  // Must come before setUp, which computes the stateless reset token for scid from it.
  conn->resetSecret_ = resetSecret;
  // Our own ID; the one the client chose for itself, initial.scid, becomes the destination of our
  // packets.
  const ngtcp2_cid scid = randomCid(cidLength);
  if (auto set = conn->setUp(true, initial.scid, scid, &initial, initial.version, {}); !set) {
    return set.error();
  }
  // The client addresses its first packets to the ID it made up, and the rest to ours.
  if (auto owner = conn->owner_.lock()) {
    owner->cidAdded({initial.dcid.data, initial.dcid.datalen}, *conn);
    owner->cidAdded({scid.data, scid.datalen}, *conn);
  }
  return conn;
}

// Fills in callbacks, settings and transport parameters, creates the ngtcp2 connection and joins a
// TLS session to it. dcid is the peer's ID and scid ours; initial is read only for a server and
// may be null for a client. On failure the destructor frees what was already made.
Status linkQUICStream::setUp(bool server, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                             const ngtcp2_pkt_hd* initial, std::uint32_t version,
                             const std::string& serverName) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = callbacks::rand;
  cb.get_new_connection_id = callbacks::newConnectionId;
  cb.remove_connection_id = callbacks::removeConnectionId;
  cb.handshake_completed = callbacks::handshakeCompleted;
  cb.extend_max_local_streams_bidi = callbacks::extendMaxStreams;
  cb.stream_open = callbacks::streamOpen;
  cb.recv_stream_data = callbacks::recvStreamData;
  cb.acked_stream_data_offset = callbacks::ackedStreamDataOffset;
  cb.stream_close = callbacks::streamClose;
  cb.stream_reset = callbacks::streamReset;
  if (!server) cb.recv_new_token = callbacks::newToken;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  settings.max_stream_window = kMaxStreamWindow;
  settings.max_window = kMaxWindow;
  // An acknowledgement every 10 packets rather than every 2: at a gigabit each one costs both ends
  // a datagram and a turn of their loops. ngtcp2 still acknowledges within an eighth of the round
  // trip, so loss detection and the sender's window barely notice.
  settings.ack_thresh = 10;
  if (!token_.empty()) settings.token = {token_.data(), token_.size()};

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // "Local" covers streams we open and "remote" those the peer opens. The link's stream is local
  // to the dialling side and remote to the listening side, so both get the same window.
  params.initial_max_stream_data_bidi_local = kInitialStreamWindow;
  params.initial_max_stream_data_bidi_remote = kInitialStreamWindow;
  params.initial_max_data = kInitialWindow;
  // One connection carries one link: the peer may open a single bidirectional stream and no
  // unidirectional ones.
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idleTimeout.count());
  if (server) {
    // A client checks that the server returns the destination ID of its very first packet, and
    // gives up the handshake if it does not match.
    params.original_dcid = initial->dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(
            params.stateless_reset_token, resetSecret_.data(), resetSecret_.size(), &scid) != 0) {
      return Failure::text("quic: stateless reset token");
    }
  }

  const auto& local = socket_->local();
  ngtcp2_path_storage_init(&path_, local.data(), static_cast<ngtcp2_socklen>(local.size()),
                           remote_.data(), static_cast<ngtcp2_socklen>(remote_.size()), nullptr);
  const int rv = server ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path_.path, version, &cb,
                                                 &settings, &params, nullptr, this)
                        : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, version, &cb,
                                                 &settings, &params, nullptr, this);
  if (rv != 0) {
    // The destructor deletes conn_ unless it is null, so nothing a failed call left there may
    // stay.
    conn_ = nullptr;
    return ngtcp2Error("connection", rv);
  }
  // Comes after the connection is made, since the session reaches conn_ through connRef_.
  auto session = identity_->session(server, &connRef_, serverName);
  if (!session) return session.error();
  tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_,
                                     static_cast<ngtcp2_duration>(settings_.keepAlive.count()));
  return {};
}

std::optional<quicCloseError> linkQUICStream::peerClose() const {
  // startDraining writes the value on the strand, while this may be called from another thread.
  std::lock_guard lock(closeMu_);
  return peerClose_;
}

// --- the stream ----------------------------------------------------------------------------------

void linkQUICStream::tryOpenStream() {
  // Runs after the handshake and again whenever the peer raises its stream limit, so it must do
  // nothing once the stream exists or the connection is ending. Stream IDs start at 0, hence -1
  // for none.
  if (stream_ >= 0 || phase_ != phase::handshaking) return;
  // Blocked until the peer allows a stream: extend_max_local_streams_bidi tries again.
  if (ngtcp2_conn_open_bidi_stream(conn_, &stream_, nullptr) != 0) {
    stream_ = -1;
    return;
  }
  phase_ = phase::open;
  if (auto owner = owner_.lock()) owner->opened(*this);
}

// The listener's side: the first stream the peer opens is the link's.
void linkQUICStream::streamOpened(std::int64_t id) {
  if (ngtcp2_conn_is_server(conn_) == 0 || stream_ >= 0 || ngtcp2_is_bidi_stream(id) == 0) return;
  stream_ = id;
  phase_ = phase::open;
  if (auto owner = owner_.lock()) owner->opened(*this);
}

// Only buffers, and gives no credit back: until the link reads, the peer can send no more than the
// window it was granted, which bounds rx_.
void linkQUICStream::streamData(std::span<const std::uint8_t> data, bool fin) {
  rx_.insert(rx_.end(), data.begin(), data.end());
  if (fin) finReceived_ = true;
}

// Frees whole chunks only, as ngtcp2 may still point into a partly acknowledged one to send it
// again. With chunks of 65,536 and 100 bytes and txBase_ at 0, an end of 65,600 drops the first;
// the second stays until 65,636.
void linkQUICStream::streamAcked(std::uint64_t end) {
  while (!tx_.empty() && txBase_ + tx_.front().size() <= end) {
    txBase_ += tx_.front().size();
    tx_.pop_front();
  }
}

void linkQUICStream::streamEnded() {
  streamClosed_ = true;
}

// The caller's buffer must stay valid until done runs. The flush sends the window updates that a
// completed read has made due.
void linkQUICStream::do_read_some(std::span<std::uint8_t> into, ReadDone done) {
  read_.emplace(waitingRead{into, std::move(done)});
  serviceRead();
  flush();
}

// Buffered bytes first, even after the connection ended: then the end of the stream, or the
// reason the connection ended.
void linkQUICStream::serviceRead() {
  if (!read_) return;
  const std::size_t available = rx_.size() - rxStart_;
  if (available > 0) {
    const std::size_t n = std::min(available, read_->into.size());
    std::memcpy(read_->into.data(), rx_.data() + rxStart_, n);
    rxStart_ += n;
    if (rxStart_ == rx_.size()) {
      rx_.clear();
      rxStart_ = 0;
    } else if (rxStart_ >= kChunk && rxStart_ * 2 >= rx_.size()) {
      // Moves the unread rest to the front only when at least as much has been read, so the
      // copying stays in proportion to the reading. With 200,000 bytes buffered, nothing moves at
      // 70,000 read, but at 100,000 the other 100,000 do.
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rxStart_));
      rxStart_ = 0;
    }
    // Credit comes back only as the link reads: a slow reader slows the sender.
    if (conn_ != nullptr && phase_ == phase::open) {
      // The stream and the connection have separate limits and both must grow, or the one left
      // behind would stop the sender.
      ngtcp2_conn_extend_max_stream_offset(conn_, stream_, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
    }
    // read_ is emptied before done runs, because done may start the next read, which fills it
    // again.
    auto read = std::move(*read_);
    read_.reset();
    return read.done(error_code(), n);
  }
  // The order matters: a stream the peer finished properly reads as its end, even if the
  // connection was reset or failed afterwards. While the connection is still handshaking or open,
  // the read goes on waiting.
  error_code ec;
  if (finReceived_) {
    ec = error::eof;
  } else if (resetReceived_) {
    ec = error::connection_reset;
  } else if (phase_ != phase::open && phase_ != phase::handshaking) {
    ec = failure_ ? failure_ : error::connection_aborted;
  } else {
    return;
  }
  auto read = std::move(*read_);
  read_.reset();
  read.done(ec, 0);
}

// The bytes are copied into tx_, so the caller's buffer is not needed after this returns. Success
// means queued within the send limit, not received by the peer.
void linkQUICStream::do_write_all(std::span<const std::uint8_t> data, WriteDone done) {
  if (sendStopped_) return done(error::connection_reset, 0);
  if (phase_ != phase::open || finQueued_) {
    return done(failure_ ? failure_ : error::connection_aborted, 0);
  }
  if (!data.empty()) {
    // Appending within the capacity moves nothing that ngtcp2 points to.
    if (!tx_.empty() && tx_.back().capacity() - tx_.back().size() >= data.size()) {
      tx_.back().insert(tx_.back().end(), data.begin(), data.end());
    } else {
      // A first write of 1,000 bytes makes a chunk of at least 65,536, leaving room for later
      // writes to join it; a write of 100,000 gets a chunk of its own. Growing a chunk past its
      // capacity would move bytes ngtcp2 still refers to.
      std::vector<std::uint8_t> chunk;
      chunk.reserve(std::max(kChunk, data.size()));
      chunk.assign(data.begin(), data.end());
      tx_.push_back(std::move(chunk));
    }
    // The three counters are stream offsets with txBase_ <= txSent_ <= txEnd_: the start of the
    // oldest chunk kept, the end of what ngtcp2 has taken, and the end of what was written.
    txEnd_ += data.size();
  }
  // Stored before the flush, which may fail the connection and complete the write itself; the
  // serviceWrite below then finds nothing to do.
  write_.emplace(std::move(done));
  flush();
  serviceWrite();
}

void linkQUICStream::serviceWrite() {
  if (!write_) return;
  error_code ec;
  if (phase_ != phase::open) {
    ec = failure_ ? failure_ : error::connection_aborted;
  } else if (sendStopped_) {
    ec = error::connection_reset;
  } else if (txEnd_ - txBase_ >= kSendLimit) {
    // Stays pending until acknowledgements bring the backlog below 4 MiB; receive calls this again
    // after each packet it has processed. As chunks are freed whole, a single write of 4 MiB or
    // more completes only when all of it is acknowledged.
    return;
  }
  auto done = std::move(*write_);
  write_.reset();
  done(ec, 0);
}

// Cancelling a write ends only the wait: its bytes stay in tx_ and are still sent.
void linkQUICStream::do_cancel() {
  if (read_) {
    auto read = std::move(*read_);
    read_.reset();
    read.done(error::operation_aborted, 0);
  }
  if (write_) {
    auto done = std::move(*write_);
    write_.reset();
    done(error::operation_aborted, 0);
  }
}

// The stream's sending side ends after what was written (FIN); the connection follows once the
// peer has ended its side too, or after the linger.
void linkQUICStream::do_close() {
  do_cancel();
  // Before the stream is open there are no written bytes to deliver, so the connection closes at
  // once.
  if (phase_ == phase::handshaking) return closeConnection({});
  if (phase_ != phase::open || finQueued_) return;
  // From here do_write_all refuses new data, which keeps txEnd_ final so that the FIN can go with
  // the last byte.
  finQueued_ = true;
  flush();
  // Bounds the wait for a peer that never ends its side; receive closes sooner once the stream has
  // closed. The handler holds the connection alive meanwhile.
  linger_.expires_after(settings_.closeLinger);
  linger_.async_wait(
      [self = std::static_pointer_cast<linkQUICStream>(shared_from_this())](const error_code& ec) {
        if (!ec) self->closeConnection({});
      });
}

// --- packets -------------------------------------------------------------------------------------

void linkQUICStream::receive(std::span<const std::uint8_t> packet, const udp::endpoint& from) {
  if (phase_ == phase::closing) {
    // The peer's 1st, 2nd, 4th, 8th... packet gets our close again, until the closing period ends:
    // a peer that still sends fast learns soon, without a reply to each of its packets.
    ++packetsWhileClosing_;
    if (!closePacket_.empty() && std::has_single_bit(packetsWhileClosing_)) {
      const std::size_t size = closePacket_.size();
      socket_->send(remote_, closePacket_, {&size, 1}, source_);
    }
    return;
  }
  // A draining connection must send nothing, and after end there is no ngtcp2 connection left to
  // read with.
  if (conn_ == nullptr || phase_ == phase::draining) return;
  // The packet's real source goes into the path, which is how ngtcp2 notices that the peer's
  // address has changed.
  ngtcp2_path path = path_.path;
  path.remote = {const_cast<ngtcp2_sockaddr*>(from.data()),
                 static_cast<ngtcp2_socklen>(from.size())};
  // Runs the callbacks above. Acknowledgements are not written here but by the next flush, so
  // several packets can be read before one flush answers them.
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, packet.data(), packet.size(), now());
  switch (rv) {
    case 0:
      break;
    case NGTCP2_ERR_DRAINING:
      return startDraining();
    case NGTCP2_ERR_DISCARD_PKT:
    case NGTCP2_ERR_RETRY:
      return;
    case NGTCP2_ERR_DROP_CONN:
      // Ends without telling the peer, unlike fail, which sends a close packet first.
      return end(error::connection_aborted);
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      return end(error::connection_refused);
    default:
      return fail(rv);
  }
  // Completions run only now, outside ngtcp2's callbacks, because a handler may start a read or
  // write, whose flush enters ngtcp2 again.
  serviceRead();
  serviceWrite();
  // Both conditions are needed: the peer may finish with the stream while the link has not yet
  // closed its own side.
  if (streamClosed_ && finQueued_) closeConnection({});
}

// Packets go first, since sending changes the expiry that armTimer reads. Writing is also where a
// peer's request to stop sending shows up, and a pending write must then fail.
void linkQUICStream::flush() {
  writePackets();
  armTimer();
  if (sendStopped_) serviceWrite();
}

void linkQUICStream::writePackets() {
  // While the socket is full, out_ still holds finished packets, which a new pass would overwrite.
  if (conn_ == nullptr || (phase_ != phase::handshaking && phase_ != phase::open) ||
      waitingWritable_) {
    return;
  }
  // Room for the largest packet, a path-MTU probe included (ngtcp2 skips a probe that does not
  // fit); how many by what the path takes now.
  const std::size_t room = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  // With a quantum of 14,520 bytes and packets of 1452, ten packets; a quantum below one packet
  // still allows one.
  const std::size_t maxPackets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn_) / ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1,
      kMaxPacketsPerWrite);
  out_.resize(maxPackets * room);
  outSizes_.clear();
  std::size_t used = 0;
  ngtcp2_path_storage packetPath;
  ngtcp2_path_storage_zero(&packetPath);
  const ngtcp2_tstamp ts = now();
  bool streamBlocked = false;
  std::array<ngtcp2_vec, 16> vecs{};
  for (;;) {
    // Gathers the bytes ngtcp2 has not taken yet, from at most 16 chunks; further ones wait for a
    // later turn. With txBase_ at 1000, a chunk of 500 bytes and txSent_ at 1200, the first 200
    // are skipped and 300 offered.
    std::size_t count = 0;
    std::uint64_t offered = 0;
    std::uint64_t at = txBase_;
    for (auto& chunk : tx_) {
      const std::uint64_t end = at + chunk.size();
      if (end > txSent_ && count < vecs.size()) {
        const std::size_t skip = static_cast<std::size_t>(std::max(at, txSent_) - at);
        vecs[count++] = {chunk.data() + skip, chunk.size() - skip};
        offered += chunk.size() - skip;
      }
      at = end;
    }
    // The FIN may go only with an offer that reaches the end of the written data; when more chunks
    // wait than vecs holds, it is left for a later turn.
    const bool fin = finQueued_ && !finSent_ && txSent_ + offered == txEnd_;
    const bool useStream =
        stream_ >= 0 && phase_ == phase::open && !streamBlocked && (count > 0 || fin);
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
        conn_, &packetPath.path, nullptr, out_.data() + used, room, &taken, flags,
        useStream ? stream_ : -1, useStream ? vecs.data() : nullptr, useStream ? count : 0, ts);
    // Counted before n is looked at, since ngtcp2 can take stream bytes and still return the
    // negative NGTCP2_ERR_WRITE_MORE. A value of -1 means that no stream frame was written, while
    // 0 can be a bare FIN.
    if (useStream && taken >= 0) {
      txSent_ += static_cast<std::uint64_t>(taken);
      if (fin && static_cast<std::uint64_t>(taken) == offered) finSent_ = true;
    }
    if (n < 0) {
      // The packet still has room and must be continued in the same place, so used does not move.
      // Once no stream data is left to offer, a turn without the stream completes it.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Data still to go, but the peer asked us to stop sending (ngtcp2 reset our side): what
        // is unacknowledged never will be, so writes fail from now on.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR && useStream) sendStopped_ = true;
        // The stream is left out for the rest of this pass, but acknowledgements and other frames
        // still go out.
        streamBlocked = true;
        continue;
      }
      // Packets already finished leave before the close packet.
      sendOut();
      return fail(static_cast<int>(n));
    }
    // Nothing more to send, or congestion control allows no more for now.
    if (n == 0) break;
    if (!toPacketPath(packetPath.path, used, static_cast<std::size_t>(n))) break;
    outSizes_.push_back(static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
    if (outSizes_.size() >= maxPackets) break;
  }
  if (!waitingWritable_) sendOut();  // else it waits for the socket already
  // Starts ngtcp2's pacing from this burst, so that the expiry armTimer reads next allows for when
  // more may be sent.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// The peer's address may change under a connection (a NAT that maps it anew): ngtcp2 then follows
// it, and says for each packet where it goes. Packets made for the old address go there first; a
// packet that would have to wait behind them is lost, as a network would lose it.
bool linkQUICStream::toPacketPath(const ngtcp2_path& path, std::size_t& used, std::size_t size) {
  if (path.remote.addrlen <= 0) return true;
  const auto to = endpointFrom(path.remote.addr, static_cast<std::size_t>(path.remote.addrlen));
  if (!to || *to == remote_) return true;
  // Sends the earlier packets while remote_ is still the old address. If all went, out_ is
  // unchanged and the new packet, say at offset 4356 after three of 1452, moves to the front to
  // start the next batch. If some stayed, sendOut has shifted the buffer and the new packet is
  // given up; QUIC's loss recovery makes up for it.
  sendOut();
  if (waitingWritable_) return false;
  std::memmove(out_.data(), out_.data() + used, size);
  used = 0;
  remote_ = *to;
  return true;
}

// What the socket does not take now goes once it can, before anything newer.
void linkQUICStream::sendOut() {
  if (outSizes_.empty()) return;
  const std::size_t sent = socket_->send(remote_, out_, outSizes_, source_);
  if (sent == outSizes_.size()) {
    outSizes_.clear();
    return;
  }
  // Drops the packets that went from the front. With sizes 1452, 1452 and 300 and two sent, 2904
  // bytes are erased and the last packet waits.
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < sent; ++i) bytes += outSizes_[i];
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(bytes));
  outSizes_.erase(outSizes_.begin(), outSizes_.begin() + static_cast<std::ptrdiff_t>(sent));
  waitingWritable_ = true;
  // The handler keeps the connection alive. If end came first, it finds no sizes and no conn_, and
  // does nothing. New packets are made only when the old ones have all gone.
  socket_->whenWritable([self = std::static_pointer_cast<linkQUICStream>(shared_from_this())] {
    self->waitingWritable_ = false;
    self->sendOut();
    if (!self->waitingWritable_) self->flush();
  });
}

void linkQUICStream::armTimer() {
  if (conn_ == nullptr || (phase_ != phase::handshaking && phase_ != phase::open)) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2's value for no timer at all.
  if (expiry == UINT64_MAX) return;
  const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry));
  // A wait that ends no later stays: it looks again when it ends. Moving it on every packet would
  // cancel and start a wait per packet.
  if (timerArmed_ && timer_.expiry() <= at) return;
  // The generation tells this wait from earlier ones: a handler already queued when the timer is
  // set again still runs without an error, and must not act for the new wait.
  timerArmed_ = true;
  timer_.expires_at(at);
  timer_.async_wait([self = std::static_pointer_cast<linkQUICStream>(shared_from_this()),
                     generation = ++timerGeneration_](const error_code& ec) {
    if (ec || generation != self->timerGeneration_) return;
    self->timerArmed_ = false;
    if (self->conn_ != nullptr && ngtcp2_conn_get_expiry(self->conn_) > now()) {
      return self->armTimer();  // the expiry moved on meanwhile
    }
    self->expired();
  });
}

void linkQUICStream::expired() {
  if (conn_ == nullptr) return;
  if (phase_ == phase::closing || phase_ == phase::draining) return end(failure_);
  const int rv = ngtcp2_conn_handle_expiry(conn_, now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    return end(error::timed_out);  // silently: the peer is gone, or will time out alike
  }
  if (rv != 0) return fail(rv);
  // Handling the expiry only updates ngtcp2's state; the probes and retransmissions it makes due
  // are written here.
  flush();
}

// --- the end -------------------------------------------------------------------------------------

void linkQUICStream::closeConnection(std::string reason) {
  if (conn_ == nullptr || (phase_ != phase::handshaking && phase_ != phase::open)) return;
  // Kept in a member because the error structure points to these bytes instead of copying them,
  // and closeWith reads them afterwards.
  closeReason_ = std::move(reason);
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(
      &error, 1, reinterpret_cast<const std::uint8_t*>(closeReason_.data()), closeReason_.size());
  closeWith(error);
}

void linkQUICStream::fail(int liberr) {
  ngtcp2_connection_close_error error;
  // A TLS failure travels as its alert, so the peer learns the TLS reason and not just a general
  // transport error.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  if (!failure_) failure_ = error::connection_aborted;
  closeWith(error);
}

// Keeps the close packet so that receive can repeat it. The phase changes before the waiting read
// and write are completed: they then see an ended connection, and a close from one of their
// handlers does nothing. If no packet could be written, closePacket_ is empty and nothing is sent.
void linkQUICStream::closeWith(const ngtcp2_connection_close_error& error) {
  if (!failure_) failure_ = error::connection_aborted;
  closePacket_.resize(kMaxUdpPayload);
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, nullptr, nullptr, closePacket_.data(), closePacket_.size(), &error, now());
  closePacket_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  phase_ = phase::closing;
  if (!closePacket_.empty()) {
    const std::size_t size = closePacket_.size();
    socket_->send(remote_, closePacket_, {&size, 1}, source_);
  }
  serviceRead();
  serviceWrite();
  lingerThenEnd();
}

void linkQUICStream::startDraining() {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  {
    std::lock_guard lock(closeMu_);
    // The reason is copied, as the error structure only points to it.
    peerClose_ = quicCloseError{
        error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, error.error_code,
        std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen)};
  }
  phase_ = phase::draining;
  // An earlier cause is kept; otherwise reads and writes report that the peer reset the
  // connection.
  if (!failure_) failure_ = error::connection_reset;
  serviceRead();
  serviceWrite();
  lingerThenEnd();
}

// Three probe time-outs, so that late packets of the peer find the connection closing.
void linkQUICStream::lingerThenEnd() {
  // Takes timer_ over from armTimer, and the new generation disarms any older wait. A probe
  // time-out of 100 ms gives 300 ms here, after which end frees everything.
  timerArmed_ = false;
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait([self = std::static_pointer_cast<linkQUICStream>(shared_from_this()),
                     generation = ++timerGeneration_](const error_code& ec) {
    if (ec || generation != self->timerGeneration_) return;
    self->end(self->failure_);
  });
}

void linkQUICStream::end(error_code why) {
  // Several paths can lead here, and only the first may free the connection and tell the owner.
  if (phase_ == phase::gone) return;
  phase_ = phase::gone;
  if (!failure_) failure_ = why;
  timer_.cancel();
  linger_.cancel();
  ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  if (tls_ != nullptr) gnutls_deinit(tls_);
  tls_ = nullptr;
  // Only after ngtcp2_conn_del, since ngtcp2 points into these chunks until then. rx_ is left
  // alone so that later reads still get the buffered bytes before the error.
  tx_.clear();
  out_.clear();
  outSizes_.clear();
  serviceRead();
  serviceWrite();
  auto owner = owner_.lock();
  // Let go first and told last, when the connection has been taken down and its waiting operations
  // completed. Only a client's own socket is closed; a server connection leaves the one it was
  // given open.
  owner_.reset();
  if (ownsSocket_) socket_->close();
  if (owner) owner->ended(*this);
}

}  // namespace ostrelld::core
