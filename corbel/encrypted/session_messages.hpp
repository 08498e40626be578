// The three session messages: init and ack (193 bytes: type, an ephemeral X25519 key, and the
// sealed, signed offer of the sender's keys) and traffic (type, three key and nonce counters, and
// the sealed next key and payload). Traffic is sealed and opened in place in its packet buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "corbel/encrypted/crypto.hpp"
#include "corbel/types/error.hpp"
#include "corbel/types/packet_buffer.hpp"

namespace corbel::encrypted {

enum class sessionType : std::uint8_t { init = 1, ack = 2, traffic = 3 };

inline constexpr std::size_t kSessionInitSize = 193;
inline constexpr std::size_t kSessionInitPlainSize = 144;
// Type, three varints of up to 10 bytes, the tag and the sender's next key.
inline constexpr std::size_t kSessionTrafficOverhead = 1 + 3 * 10 + kBoxOverhead + 32;
// Type, three one-byte varints, the tag and the next key.
inline constexpr std::size_t kSessionTrafficMinSize = 4 + kBoxOverhead + 32;

// The keys a side offers in an init or ack.
struct sessionInit {
  boxPub current{};
  boxPub next{};
  std::uint64_t keySeq = 0;
  std::uint64_t seq = 0;  // seconds since the Unix epoch when it was built

  friend bool operator==(const sessionInit&, const sessionInit&) = default;
};

// `seq` from the clock.
sessionInit newSessionInit(const boxPub& current, const boxPub& next, std::uint64_t keySeq);

// Appends the 193-byte message of `type` (init or ack) from `self` to `to` to `out`.
void encryptInit(types::Bytes& out, sessionType type, const sessionInit& init, const edPriv& self,
                 const edPub& to, std::span<const std::uint8_t> group);
// The record in `msg` (init or ack; the type byte is not examined), if it opens with our X25519 key
// and carries a valid signature of `from` over the ephemeral key and the offer.
std::optional<sessionInit> decryptInit(std::span<const std::uint8_t> msg, const boxPriv& self,
                                       const edPub& from, std::span<const std::uint8_t> group);

// The counters in front of a traffic message's sealed body.
struct trafficHeader {
  std::uint64_t senderKeySeq = 0;
  std::uint64_t receiverKeySeq = 0;
  std::uint64_t nonce = 0;
  std::size_t size = 0;  // of the header in bytes, type included
};

// Turns the payload in `packet` into a traffic message where it lies: the next key goes in front
// of it and is sealed with it, and the header goes in front of the tag. Needs
// kSessionTrafficOverhead bytes of headroom.
void sealTraffic(types::PacketBuffer& packet, const trafficHeader& header, const boxPub& nextPub,
                 const boxShared& key);
// The header of a traffic message; nothing when the message is shorter than the smallest one, is
// not traffic, or a counter does not parse.
std::optional<trafficHeader> parseTraffic(std::span<const std::uint8_t> msg);
enum class trafficOpened { ok, badTag, noKey };
// Opens the body of `packet` (a traffic message with header `header`) in place. On success the
// packet holds the payload alone and `nextPub` the sender's next key. A body that does not verify
// is badTag, one too short to hold the key noKey; the packet is then unusable.
trafficOpened openTraffic(types::PacketBuffer& packet, const trafficHeader& header,
                          const boxShared& key, boxPub& nextPub);

}  // namespace corbel::encrypted
