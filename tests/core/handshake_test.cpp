// The link handshake: the message's exact bytes, every way the decoder refuses a message and the
// order of its checks, and the exchange over an in-memory pipe (both ends, passwords that differ,
// silent and vanishing peers, the deadline and what is left of it afterwards).
#include "src/core/handshake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../actor/wait.hpp"
#include "corbel/actor/pipe.hpp"

namespace ostrelld::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corbel::types::Failure;
using corbel::types::PrivateKey;
using corbel::types::PublicKey;
using corbel::types::Result;
using corbel::types::Status;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// With no characters to ignore and no end pointer, sodium_hex2bin fails on a stray character or an
// odd digit count, so a mistyped constant shows up as a failed expectation here.
Bytes fromHex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  std::size_t bin = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &bin, nullptr),
            0);
  out.resize(bin);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Asio reports Boost error codes while Failure holds standard ones. The conversion keeps the value
// and maps the category, so the two can be compared.
std::error_code errorOf(boost::system::error_code ec) {
  return std::error_code(ec);
}

struct keyPair {
  PublicKey pub;
  PrivateKey secret;
  Bytes pubBytes() const { return Bytes(pub.begin(), pub.end()); }
};

// The seed is `first`, `first + 1` and so on, so the keys are the same on each run. seededKeys(0)
// uses 00 01 .. 1f, the seed behind the fixed message below; another `first` gives an unrelated
// pair.
keyPair seededKeys(std::uint8_t first) {
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  keyPair k;
  crypto_sign_seed_keypair(k.pub.data(), k.secret.data(), seed.data());
  return k;
}

// One type-length-value entry; `declared` overrides the length field.
Bytes entry(std::uint16_t type, const Bytes& value, std::optional<std::uint16_t> declared = {}) {
  // An override lets a case lie about the length while the value stays as given: entry(75, key,
  // 33) writes 00 4B 00 21 and then only 32 bytes.
  const std::uint16_t length = declared.value_or(static_cast<std::uint16_t>(value.size()));
  return concat({{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)},
                 value});
}

// Preamble, the length of what follows, then `rest`.
Bytes framed(const Bytes& rest) {
  // The length counts the entries and the signature but not the six header bytes. One 36-byte key
  // entry and a 64-byte signature give 100, written 00 64. The field has 16 bits, so `rest` must
  // stay below 65536 bytes.
  const auto length = static_cast<std::uint16_t>(rest.size());
  return concat({{0x06, 0x00, 0x00, 0x07, static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(length)},
                 rest});
}

// Ed25519 by `signer` over BLAKE2b-512 of `key` keyed with `password`, computed here on its own.
Bytes signature(const Bytes& key, const keyPair& signer, const Bytes& password) {
  // An empty password gives the plain unkeyed digest. BLAKE2b takes at most 64 key bytes, so a
  // longer password fails the expectation below; cases with a 65-byte password reuse a signature
  // made with a valid one.
  std::array<std::uint8_t, 64> digest;
  EXPECT_EQ(crypto_generichash(digest.data(), digest.size(), key.data(), key.size(),
                               password.data(), password.size()),
            0);
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), signer.secret.data());
  return sig;
}

// Decodes a whole message as the stream decoder would: the header, then the length it gives.
Status decodeWhole(version_metadata& record, const Bytes& message, const Bytes& password) {
  // Taking a fixed-size first<> of a shorter span is undefined, so a case without a full header is
  // reported as a mistake in the test and goes no further.
  if (message.size() < kHandshakeHeaderSize) {
    ADD_FAILURE() << "a message has a header";
    return Failure::text("short");
  }
  // A refusal of the preamble or the length comes back from here, before the password is looked
  // at. Cases that expect such an error therefore never reach decodeBody.
  auto length = version_metadata::decodeHeader(std::span(message).first<kHandshakeHeaderSize>());
  if (!length) return length.error();
  // Guards the table rather than the decoder: a case whose real size disagrees with its header
  // could otherwise be refused for a reason it did not mean to test.
  EXPECT_EQ(message.size(), kHandshakeHeaderSize + *length) << "the case's message is whole";
  return record.decodeBody(std::span(message).subspan(kHandshakeHeaderSize), password);
}

void expectHandshakeError(const Failure& f, handshakeError kind, std::string_view text) {
  EXPECT_EQ(f.code(), make_error_code(kind));
  // name() returns a character pointer, so one side is a std::string to make this compare the text
  // and not two addresses.
  EXPECT_EQ(f.code().category().name(), std::string("handshakeError"));
  EXPECT_EQ(f.message(), text);
  // No cause means the error is the handshake's own and has not been wrapped in another on its way
  // out.
  EXPECT_EQ(f.cause(), nullptr);
}

class HandshakeTest : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure.
  // The derived suite runs this again, so 1 has to pass too.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  const keyPair keys_ = seededKeys(0);
  const keyPair other_ = seededKeys(100);
  const Bytes password_ = bytesOf("a network password of 32 bytes!!");
  const Bytes otherPassword_ = bytesOf("another password, also 32 bytes!");
};

// --- The message ---

// Worked out independently (Python: hashlib.blake2b(pk, key=password), Ed25519 of OpenSSL) for
// the key of seed 00 01 .. 1f; Ed25519 is deterministic, so the bytes must match exactly.
TEST_F(HandshakeTest, MessageMatchesAnIndependentlyComputedOne) {
  ASSERT_EQ(password_.size(), 32u);
  // Reading the bytes in order: preamble 06000007, length 0064, entry type 004b, entry length
  // 0020, 32 key bytes, then the 64-byte signature, 106 in all.
  const Bytes want = fromHex(
      "060000070064004b002003a107bff3ce10be1d70dd18e74bc09967e4d6309ba5"
      "0d5f1ddc8664125531b82a29f4b06bfc787bd33c9e478d37b259e4d25ba07885"
      "70b50ab2eef6f4b24cb7195e470ffcf9b164a0e7d89b5f5870ebcd8038e00311"
      "7903a6889203f12e0f07");
  auto message = version_metadata{keys_.pubBytes()}.encode(keys_.secret, password_);
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(*message, want);
}

TEST_F(HandshakeTest, MessageLayoutAndSignatureOverTheKeyedDigest) {
  auto message = version_metadata{other_.pubBytes()}.encode(other_.secret, password_);
  ASSERT_TRUE(message) << message.error().message();
  ASSERT_EQ(message->size(), kHandshakeMessageSize);
  ASSERT_EQ(message->size(), 106u);
  // Six header bytes come first, with 0x64 = 100 for the rest, then the entry's type 0x4B = 75 and
  // its length 0x20 = 32. The key thus fills offsets 10 to 41 and the signature 42 to 105.
  EXPECT_EQ(Bytes(message->begin(), message->begin() + 10),
            Bytes({0x06, 0x00, 0x00, 0x07, 0x00, 0x64, 0x00, 0x4B, 0x00, 0x20}));
  EXPECT_EQ(Bytes(message->begin() + 10, message->begin() + 42), other_.pubBytes());
  const Bytes sig(message->begin() + 42, message->end());

  // Recomputes the digest of the public key under a candidate password and checks the message's
  // signature against it. Only the password varies between the calls, so a different result can
  // come from nothing else.
  const auto verifies = [&](const Bytes& key) {
    std::array<std::uint8_t, 64> digest;
    crypto_generichash(digest.data(), digest.size(), other_.pub.data(), other_.pub.size(),
                       key.data(), key.size());
    return crypto_sign_verify_detached(sig.data(), digest.data(), digest.size(),
                                       other_.pub.data()) == 0;
  };
  EXPECT_TRUE(verifies(password_));
  EXPECT_FALSE(verifies({})) << "the password keys the digest";
  EXPECT_FALSE(verifies(otherPassword_));
}

TEST_F(HandshakeTest, EncodedMessagesDecodeForEveryPasswordTheDigestTakes) {
  const struct {
    const char* name;
    Bytes password;
  } cases[] = {
      {"empty (unkeyed digest)", {}},
      {"one byte", {0x00}},
      {"32 bytes", password_},
      {"64 bytes, the longest key", Bytes(64, 0xA5)},
  };
  // Both sides use the same password, so this covers the lengths at the edges of what the digest
  // accepts: 0 bytes, where it is unkeyed, and 64, the longest key. The 65-byte case is among the
  // refusals below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = version_metadata{keys_.pubBytes()}.encode(keys_.secret, c.password);
    ASSERT_TRUE(message) << message.error().message();
    version_metadata decoded;
    const Status st = decodeWhole(decoded, *message, c.password);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(decoded.publicKey, keys_.pubBytes());
  }
}

// Encoding computes the keyed digest before it checks the key's length. The last case breaks both
// rules and must report the password; swapping the two steps would change the error a caller sees.
TEST_F(HandshakeTest, EncodeRefusals) {
  const Failure digestError(std::make_error_code(std::errc::invalid_argument),
                            "BLAKE2b: key longer than 64 bytes");
  const Failure hashLength = handshakeFailure(handshakeError::invalidHashLength);
  const struct {
    const char* name;
    Bytes publicKey;
    Bytes password;
    // A reference to one of the two locals above, which outlive the table.
    const Failure& want;
  } cases[] = {
      {"password of 65 bytes", keys_.pubBytes(), Bytes(65, 1), digestError},
      {"no public key", {}, password_, hashLength},
      {"public key of 31 bytes", Bytes(31, 1), password_, hashLength},
      {"public key of 33 bytes", Bytes(33, 1), password_, hashLength},
      {"the password is refused first", {}, Bytes(65, 1), digestError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = version_metadata{c.publicKey}.encode(keys_.secret, c.password);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().code(), c.want.code());
    EXPECT_EQ(message.error().message(), c.want.message());
  }
}

TEST_F(HandshakeTest, ErrorKindCarriesTheExactTexts) {
  const struct {
    handshakeError kind;
    const char* text;
  } cases[] = {
      {handshakeError::invalidHandshake, "invalid handshake"},
      {handshakeError::invalidLength, "invalid handshake length"},
      {handshakeError::invalidHashLength, "invalid hash length"},
      {handshakeError::invalidPassword, "invalid password supplied"},
      {handshakeError::passwordMismatch, "password does not match remote side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectHandshakeError(handshakeFailure(c.kind), c.kind, c.text);
    // A caller usually meets these errors inside a wrapping, so is() has to search the chain of
    // causes. It matches on the code: a plain text failure with identical wording must not count
    // as the same kind.
    const Failure wrapped = Failure::wrap("context", handshakeFailure(c.kind));
    EXPECT_TRUE(wrapped.is(make_error_code(c.kind))) << "found through a wrapping";
    EXPECT_FALSE(Failure::text(c.text).is(make_error_code(c.kind))) << "a kind, not only a text";
  }
}

// --- The decoder ---

TEST_F(HandshakeTest, MalformedMessagesAreRefusedWithTheirExactText) {
  const Bytes key = keys_.pubBytes();
  const Bytes keyEntry = entry(75, key);
  const Bytes sig = signature(key, keys_, password_);
  // The accepted form, from which several cases differ in one respect, so that a refusal points at
  // that one difference.
  const Bytes valid = framed(concat({keyEntry, sig}));
  Bytes preamble = valid;
  preamble[3] = 0x08;
  Bytes alteredSig = valid;
  alteredSig.back() ^= 0x01;
  Bytes alteredKey = key;
  // The signature still covers the original key, so the altered one has a valid length and fails
  // only at verification.
  alteredKey[0] ^= 0x01;

  using enum handshakeError;
  // The cases also fix the order of checks. Preamble comes before length, and a length below 64
  // cannot hold the signature. Within an entry, the declared length is held against the bytes left
  // before the signature, and only then is the type judged: type 76 declaring 0xffff bytes is a
  // length error, not an unknown type. An overlong password is refused before a missing key, and
  // the signature is verified last.
  const struct {
    const char* name;
    // Everything before the last 64 body bytes must parse as entries. An entry needs four bytes
    // for type and length, so one to three stray bytes are a length error. A key entry declaring
    // 33 bytes with 32 present is refused even though the signature follows, because those bytes
    // do not belong to the entries.
    Bytes message;
    Bytes password;
    handshakeError kind;
    const char* text;
  } cases[] = {
      {"preamble", preamble, password_, invalidHandshake, "invalid handshake"},
      {"preamble, before a length below 64", concat({{0x07, 0x00, 0x00, 0x06, 0x00, 0x00}}),
       password_, invalidHandshake, "invalid handshake"},
      {"length 0", framed({}), password_, invalidLength, "invalid handshake length"},
      {"length 63", framed(Bytes(63, 0)), password_, invalidLength, "invalid handshake length"},
      {"length 64: no entries", framed(sig), password_, invalidHashLength, "invalid hash length"},
      {"unknown entry type before a valid key entry",
       framed(concat({entry(76, key), keyEntry, sig})), password_, invalidHandshake,
       "invalid handshake"},
      {"unknown empty entry after a valid key entry", framed(concat({keyEntry, entry(0, {}), sig})),
       password_, invalidHandshake, "invalid handshake"},
      {"key entry overrunning the entries", framed(concat({entry(75, key, 33), sig})), password_,
       invalidLength, "invalid handshake length"},
      {"overrun found before the unknown type",
       framed(concat({entry(76, Bytes(4, 0), 0xffff), sig})), password_, invalidLength,
       "invalid handshake length"},
      {"key entry of 31 bytes", framed(concat({entry(75, Bytes(31, 1)), sig})), password_,
       invalidLength, "invalid handshake length"},
      {"key entry of 33 bytes", framed(concat({entry(75, Bytes(33, 1)), sig})), password_,
       invalidLength, "invalid handshake length"},
      {"key entry of 0 bytes", framed(concat({keyEntry, entry(75, {}), sig})), password_,
       invalidLength, "invalid handshake length"},
      {"1 stray byte", framed(concat({keyEntry, Bytes(1, 0), sig})), password_, invalidLength,
       "invalid handshake length"},
      {"2 stray bytes", framed(concat({keyEntry, Bytes(2, 0), sig})), password_, invalidLength,
       "invalid handshake length"},
      {"3 stray bytes", framed(concat({keyEntry, Bytes(3, 0), sig})), password_, invalidLength,
       "invalid handshake length"},
      {"altered signature", alteredSig, password_, passwordMismatch,
       "password does not match remote side"},
      {"altered key", framed(concat({entry(75, alteredKey), sig})), password_, passwordMismatch,
       "password does not match remote side"},
      {"signed by another key", framed(concat({keyEntry, signature(key, other_, password_)})),
       password_, passwordMismatch, "password does not match remote side"},
      {"signed over the unkeyed digest", framed(concat({keyEntry, signature(key, keys_, {})})),
       password_, passwordMismatch, "password does not match remote side"},
      {"different password", valid, otherPassword_, passwordMismatch,
       "password does not match remote side"},
      {"password of 65 bytes", valid, Bytes(65, 1), invalidPassword, "invalid password supplied"},
      {"password of 65 bytes, before the missing key", framed(sig), Bytes(65, 1), invalidPassword,
       "invalid password supplied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a recognisable value, so that a decoder storing the key before it has verified
    // the signature would be caught by the last check of the loop.
    version_metadata record{{9, 9, 9}};
    const Status st = decodeWhole(record, c.message, c.password);
    ASSERT_FALSE(st);
    expectHandshakeError(st.error(), c.kind, c.text);
    EXPECT_EQ(record.publicKey, Bytes({9, 9, 9})) << "a refused message leaves the record alone";
  }
}

TEST_F(HandshakeTest, BodyShorterThanASignatureIsRefused) {
  // Calls decodeBody directly, since decodeHeader would already refuse these lengths. The body has
  // to check its own size before splitting off the last 64 bytes; 63 is the largest size that must
  // fail.
  for (std::size_t size : {0u, 1u, 63u}) {
    version_metadata record;
    const Bytes body(size, 0);
    const Status st = record.decodeBody(body, password_);
    ASSERT_FALSE(st) << size;
    expectHandshakeError(st.error(), handshakeError::invalidLength, "invalid handshake length");
  }
}

TEST_F(HandshakeTest, LaterKeyEntryReplacesAnEarlierOne) {
  const Bytes first = keys_.pubBytes();
  const Bytes second = other_.pubBytes();
  const Bytes entries = concat({entry(75, first), entry(75, second)});

  version_metadata record;
  // The signature is made by the second key over the second key, so success shows that the last
  // entry is both the one verified and the one stored.
  const Status st = decodeWhole(
      record, framed(concat({entries, signature(second, other_, password_)})), password_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(record.publicKey, second);

  // The same entries signed by the first key must fail: a signature that is valid for a replaced
  // entry counts for nothing.
  const Status byFirst =
      decodeWhole(record, framed(concat({entries, signature(first, keys_, password_)})), password_);
  ASSERT_FALSE(byFirst);
  EXPECT_EQ(byFirst.error().code(), make_error_code(handshakeError::passwordMismatch));
}

TEST_F(HandshakeTest, DecodingStartsFromNoKey) {
  // A record that already holds a key does not lend it to a message without one.
  version_metadata record{keys_.pubBytes()};
  // The body is only a signature, exactly the minimum of 64 bytes, and it would verify against the
  // key already in the record. A decoder that did not start from an empty key would accept it.
  const Status st =
      decodeWhole(record, framed(signature(keys_.pubBytes(), keys_, password_)), password_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), make_error_code(handshakeError::invalidHashLength));
}

// --- The exchange over a pipe ---

class ExchangeTest : public HandshakeTest, protected corbel::actor::testing::handRunLoop {
 protected:
  using Outcome = std::optional<Result<PublicKey>>;

  // Runs the exchange on `conn` as a task of the loop; `out` holds its result once it ends.
  void start(corbel::actor::Stream& conn, const keyPair& keys, const Bytes& password, Outcome& out,
             std::chrono::steady_clock::duration deadline = kHandshakeTimeout) {
    // The task is only queued here; poll() or runUntil() moves it on. It holds references to the
    // stream, keys, password and `out`, so these must live until `out` is filled.
    asio::co_spawn(
        io(),
        [&conn, &keys, &password, &out, deadline]() -> asio::awaitable<void> {
          auto exchanging = exchangeHandshake(conn, keys.secret, password, deadline);
          out.emplace(co_await std::move(exchanging));
        },
        [](std::exception_ptr e) {
          // An exception escaping the exchange is thrown again out of the running loop, so the
          // test fails instead of waiting for a result that never comes.
          if (e) std::rethrow_exception(e);
        });
  }

  // Reads one chunk from `conn`.
  std::optional<Result<std::size_t>> readOnce(corbel::actor::Stream& conn, Bytes& into) {
    std::optional<Result<std::size_t>> got;
    // Completes with whatever is available, up to the size of `into`, so the buffer's size is the
    // limit on the chunk. The outer optional tells a read that never finished from one that
    // failed.
    conn.async_read_some(into, [&got](Result<std::size_t> n) { got.emplace(std::move(n)); });
    runUntil([&] { return got.has_value(); });
    return got;
  }

  void write(corbel::actor::Stream& conn, const Bytes& data) {
    std::optional<Status> done;
    conn.async_write_all(data, [&done](Status st) { done = std::move(st); });
    // Waiting here also keeps `data` alive long enough: callers pass temporaries such as {byte},
    // which last only until this function returns.
    runUntil([&] { return done.has_value(); });
    ASSERT_TRUE(done && *done);
  }

  Bytes messageOf(const keyPair& keys, const Bytes& password) {
    auto m = version_metadata{keys.pubBytes()}.encode(keys.secret, password);
    EXPECT_TRUE(m);
    // The helper returns a value, so it cannot use ASSERT; a failed encoding is recorded and
    // yields an empty message.
    return m ? *m : Bytes{};
  }

  // Probes the stream by asking for no deadline, which a closed stream refuses. On an open stream
  // this also drops any deadline still set, so ask only after the checks that depend on one.
  static bool closed(corbel::actor::Stream& conn) { return !conn.set_deadline(std::nullopt).ok(); }

  // Must be declared before the two references, which bind to its streams; members are initialised
  // in this order.
  std::pair<std::shared_ptr<corbel::actor::Stream>, std::shared_ptr<corbel::actor::Stream>> ends_ =
      corbel::actor::make_pipe(io());
  corbel::actor::Stream& a_ = *ends_.first;
  corbel::actor::Stream& b_ = *ends_.second;
};

TEST_F(ExchangeTest, BothEndsLearnEachOthersKey) {
  Outcome atA, atB;
  start(a_, keys_, password_, atA);
  start(b_, other_, password_, atB);
  runUntil([&] { return atA && atB; });
  ASSERT_TRUE(atA && *atA) << (atA ? atA->error().message() : "still running");
  ASSERT_TRUE(atB && *atB) << (atB ? atB->error().message() : "still running");
  EXPECT_EQ(**atA, other_.pub);
  EXPECT_EQ(**atB, keys_.pub);
  EXPECT_EQ(a_.bytes_written(), kHandshakeMessageSize);
  // Exactly 106 bytes may be consumed. Anything the peer sends after its message belongs to
  // whoever uses the stream next, and a greedy read would swallow it.
  EXPECT_EQ(a_.bytes_read(), kHandshakeMessageSize) << "nothing read past the peer's message";
  EXPECT_FALSE(closed(a_));
}

TEST_F(ExchangeTest, DifferentPasswordsFailOnBothEndsAndCloseTheirConnections) {
  Outcome atA, atB;
  start(a_, keys_, password_, atA);
  start(b_, other_, otherPassword_, atB);
  runUntil([&] { return atA && atB; });
  // Each end sends its own message before judging the other's, so both receive a complete,
  // well-formed message and reach the mismatch on their own.
  for (Outcome* o : {&atA, &atB}) {
    ASSERT_TRUE(*o && !**o);
    expectHandshakeError((*o)->error(), handshakeError::passwordMismatch,
                         "password does not match remote side");
  }
  EXPECT_TRUE(closed(a_));
  EXPECT_TRUE(closed(b_));
}

TEST_F(ExchangeTest, MessageArrivingByteByByteIsReassembled) {
  Outcome atA;
  start(a_, keys_, password_, atA);
  poll();
  for (std::uint8_t byte : messageOf(other_, password_)) {
    // Checked before each of the 106 bytes, so a result that appears while even the last byte is
    // outstanding fails the test. The poll after each write lets the exchange take that byte on
    // its own.
    EXPECT_FALSE(atA);
    write(b_, {byte});
    poll();
  }
  runUntil([&] { return atA.has_value(); });
  ASSERT_TRUE(atA && *atA) << (atA ? atA->error().message() : "still running");
  EXPECT_EQ(**atA, other_.pub);
}

TEST_F(ExchangeTest, RefusedPeerMessageIsReturnedUnchangedAndTheConnectionClosed) {
  Bytes bad = messageOf(other_, password_);
  bad[0] = 0x05;
  // The bad message is already waiting in the pipe when the exchange starts, yet our own message
  // must still go out first, as the reads at the end confirm.
  write(b_, bad);
  Outcome atA;
  start(a_, keys_, password_, atA);
  runUntil([&] { return atA.has_value(); });
  ASSERT_TRUE(atA && !*atA);
  expectHandshakeError(atA->error(), handshakeError::invalidHandshake, "invalid handshake");
  EXPECT_TRUE(closed(a_));

  Bytes into(256);  // the peer gets our message, then the end
  auto got = readOnce(b_, into);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, kHandshakeMessageSize);
  // Closing does not discard what was written earlier: the whole message arrives first and only
  // the next read reports the end.
  const auto end = readOnce(b_, into);
  ASSERT_TRUE(end && !*end);
  EXPECT_TRUE(end->error().is(errorOf(asio::error::eof)));
}

TEST_F(ExchangeTest, SilentPeerTimesOutAfterTheDeadline) {
  const auto deadline = 50ms;
  // Taken before the exchange starts, and so before its deadline is set; the measured time cannot
  // come out shorter than the deadline unless the timeout fires early.
  const auto began = std::chrono::steady_clock::now();
  Outcome atA;
  start(a_, keys_, password_, atA, deadline);
  runUntil([&] { return atA.has_value(); });
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(atA && !*atA);
  EXPECT_EQ(atA->error().code(), errorOf(asio::error::timed_out)) << atA->error().message();
  EXPECT_EQ(atA->error().cause(), nullptr) << "the transport's error, unwrapped";
  EXPECT_GE(took, deadline);
  EXPECT_TRUE(closed(a_));
}

TEST_F(ExchangeTest, PeerEndingMidMessageGivesTheEndOfStreamUnchanged) {
  const Bytes whole = messageOf(other_, password_);
  // The cut falls before any byte, inside the header, right after it, inside the body and one byte
  // short of the full 106. All must give the same plain end-of-stream error.
  for (std::size_t sent : {0u, 3u, 6u, 50u, 105u}) {
    SCOPED_TRACE(sent);
    auto [a, b] = corbel::actor::make_pipe(io());
    Outcome atA;
    start(*a, keys_, password_, atA);
    // Without this step the close below could come before our write, and the failure would be the
    // wrapped write error instead.
    poll();  // our message is out and the read waits
    if (sent > 0) {
      write(*b, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(sent)));
    }
    b->close();
    runUntil([&] { return atA.has_value(); });
    ASSERT_TRUE(atA && !*atA);
    EXPECT_EQ(atA->error().code(), errorOf(asio::error::eof)) << atA->error().message();
    EXPECT_EQ(atA->error().cause(), nullptr);
  }
}

TEST_F(ExchangeTest, DeadlineIsClearedAfterSuccess) {
  // Long enough for the exchange itself on a busy machine.
  const auto deadline = 100ms;
  // Twice the deadline, 200 ms from now, leaves 100 ms to spare after a deadline set at once.
  const auto past = std::chrono::steady_clock::now() + 2 * deadline;
  Outcome atA, atB;
  start(a_, keys_, password_, atA, deadline);
  start(b_, other_, password_, atB, deadline);
  runUntil([&] { return atA && atB; });
  ASSERT_TRUE(atA && *atA && atB && *atB);

  // The loop keeps running during the wait, so a timer left over from the handshake would get its
  // chance to fire before the read below.
  runUntil([&] { return std::chrono::steady_clock::now() > past; });
  write(b_, {42});
  Bytes into(8);
  auto got = readOnce(a_, into);
  ASSERT_TRUE(got && *got) << "the stream still reads past the handshake's deadline: "
                           << (got ? got->error().message() : "nothing");
  EXPECT_EQ(into[0], 42);
}

TEST_F(ExchangeTest, FailuresOfItsOwnStepsAreWrapped) {
  const struct {
    const char* name;
    bool closeOwnEnd, closePeer;
    Bytes password;
    std::string text;
    // Each row has to fill this in, since the check at the end dereferences it without asking.
    std::optional<std::error_code> cause;
  } cases[] = {
      {"password the digest refuses", false, false, Bytes(65, 1),
       "failed to generate handshake: BLAKE2b: key longer than 64 bytes",
       std::make_error_code(std::errc::invalid_argument)},
      {"connection already closed", true, false, password_,
       "failed to set handshake deadline: " +
           Failure::system(errorOf(asio::error::operation_aborted)).message(),
       errorOf(asio::error::operation_aborted)},
      {"peer gone before the write", false, true, password_,
       "write handshake: " + Failure::system(errorOf(asio::error::operation_aborted)).message(),
       errorOf(asio::error::operation_aborted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new pipe, because two of them close an end before the exchange begins.
    auto [a, b] = corbel::actor::make_pipe(io());
    if (c.closeOwnEnd) a->close();
    if (c.closePeer) b->close();
    poll();
    Outcome atA;
    start(*a, keys_, c.password, atA);
    runUntil([&] { return atA.has_value(); });
    ASSERT_TRUE(atA && !*atA);
    EXPECT_EQ(atA->error().message(), c.text);
    ASSERT_NE(atA->error().cause(), nullptr);
    EXPECT_EQ(atA->error().cause()->code(), *c.cause);
    // All three failures come before any byte is sent, so the peer never sees part of a handshake.
    EXPECT_EQ(a->bytes_written(), 0u);
  }
}

}  // namespace
}  // namespace ostrelld::core
