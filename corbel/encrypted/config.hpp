// The session layer's timers and the bounds it keeps against hostile peers.
#pragma once

#include <chrono>
#include <cstddef>

namespace corbel::encrypted {

using Duration = std::chrono::nanoseconds;

struct sessionConfig {
  Duration sessionIdle = std::chrono::seconds(60);   // a session without traffic or updates ends
  Duration bufferExpiry = std::chrono::seconds(60);  // a handshake that gets no answer is dropped
  Duration ratchetInterval = std::chrono::seconds(60);  // at most one step from traffic per period

  // Peers that know the password can make keys at will, and any sender can name any source key:
  // neither may grow the tables without bound or buy unlimited handshake work.
  std::size_t maxSessions = 1 << 16;
  std::size_t maxBuffers = 1 << 12;
  // Inits sent in answer to traffic from peers without a session: a burst, refilled per second.
  std::size_t initAnswersBurst = 256;
  std::size_t initAnswersPerSecond = 256;
  // Decrypted datagrams held for readers before the sessions are held back.
  std::size_t readQueue = 512;

  // Every timer divided by `factor`, for tests and simulations.
  sessionConfig scaled(double factor) const {
    sessionConfig c = *this;
    const auto scale = [factor](Duration d) {
      return std::chrono::duration_cast<Duration>(
          std::chrono::duration<double, std::nano>(static_cast<double>(d.count()) / factor));
    };
    c.sessionIdle = scale(sessionIdle);
    c.bufferExpiry = scale(bufferExpiry);
    c.ratchetInterval = scale(ratchetInterval);
    return c;
  }
};

}  // namespace corbel::encrypted
