// The KCP link's per-datagram work outside the network: Reed-Solomon parity (8 data and 4 parity
// shards of a whole datagram) on ISA-L beside a plain table-driven GF(2^8) code with the same
// matrix, and the AES-256-GCM sealing of datagrams beside OpenSSL's bare EVP calls on the same
// sizes (what the sealer adds is the fresh random nonce and the framing).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "bench/alloc_counter.hpp"
#include "src/core/kcp/datagram_sealer.hpp"
#include "src/core/kcp/reed_solomon.hpp"

namespace ostrelld::core::kcp {
namespace {

using rs = reedSolomon;
// A whole datagram's FEC packet, and a small control datagram.
constexpr std::size_t kShard = 1350;
constexpr int kSealSizes[] = {64, 1350};

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, the straightforward way: one 64 KiB product table, one
// lookup per byte and coefficient.
class plainField {
 public:
  plainField() {
    std::array<std::uint8_t, 512> exp{};
    std::array<int, 256> log{};
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = static_cast<std::uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int a = 1; a < 256; ++a) {
      for (int b = 1; b < 256; ++b) product_[a][b] = exp[log[a] + log[b]];
    }
    for (int a = 1; a < 256; ++a) {
      for (int b = 1; b < 256; ++b) {
        if (product_[a][b] == 1) inverse_[a] = static_cast<std::uint8_t>(b);
      }
    }
  }
  std::uint8_t mul(std::uint8_t a, std::uint8_t b) const { return product_[a][b]; }
  std::uint8_t inv(std::uint8_t a) const { return inverse_[a]; }

  // out[r] = sum over c of rows[r][c] * in[c], for `outputs` rows of 8 coefficients.
  void apply(const std::uint8_t* rows, std::size_t outputs,
             const std::array<const std::uint8_t*, 8>& in, std::uint8_t* const* out,
             std::size_t length) const {
    for (std::size_t r = 0; r < outputs; ++r) {
      std::fill_n(out[r], length, 0);
      for (std::size_t c = 0; c < 8; ++c) {
        const auto& row = product_[rows[r * 8 + c]];
        for (std::size_t i = 0; i < length; ++i) out[r][i] ^= row[in[c][i]];
      }
    }
  }

  // Gauss-Jordan inversion of an 8 x 8 matrix (known to be invertible).
  std::array<std::uint8_t, 64> invert(std::array<std::uint8_t, 64> m) const {
    std::array<std::uint8_t, 64> out{};
    for (int i = 0; i < 8; ++i) out[i * 8 + i] = 1;
    for (int col = 0; col < 8; ++col) {
      int pivot = col;
      while (m[pivot * 8 + col] == 0) ++pivot;
      for (int k = 0; k < 8; ++k) {
        std::swap(m[col * 8 + k], m[pivot * 8 + k]);
        std::swap(out[col * 8 + k], out[pivot * 8 + k]);
      }
      const std::uint8_t scale = inv(m[col * 8 + col]);
      for (int k = 0; k < 8; ++k) {
        m[col * 8 + k] = mul(m[col * 8 + k], scale);
        out[col * 8 + k] = mul(out[col * 8 + k], scale);
      }
      for (int r = 0; r < 8; ++r) {
        const std::uint8_t f = m[r * 8 + col];
        if (r == col || f == 0) continue;
        for (int k = 0; k < 8; ++k) {
          m[r * 8 + k] ^= mul(f, m[col * 8 + k]);
          out[r * 8 + k] ^= mul(f, out[col * 8 + k]);
        }
      }
    }
    return out;
  }

 private:
  std::array<std::array<std::uint8_t, 256>, 256> product_{};
  std::array<std::uint8_t, 256> inverse_{};
};

// Twelve shards of kShard bytes, the data ones filled.
struct group {
  std::array<std::vector<std::uint8_t>, rs::kTotal> shards;
  group() {
    for (std::size_t i = 0; i < rs::kTotal; ++i) {
      shards[i].resize(kShard);
      for (std::size_t j = 0; j < kShard; ++j) shards[i][j] = byteAt(i, j);
    }
  }
  static std::uint8_t byteAt(std::size_t shard, std::size_t i) {
    return static_cast<std::uint8_t>(shard * 31 + i);
  }
  std::array<const std::uint8_t*, rs::kData> data() const {
    std::array<const std::uint8_t*, rs::kData> out{};
    for (std::size_t i = 0; i < rs::kData; ++i) out[i] = shards[i].data();
    return out;
  }
  std::array<std::uint8_t*, rs::kTotal> all() {
    std::array<std::uint8_t*, rs::kTotal> out{};
    for (std::size_t i = 0; i < rs::kTotal; ++i) out[i] = shards[i].data();
    return out;
  }
  // The data shards hold their bytes again.
  bool intact() const {
    for (std::size_t i = 0; i < rs::kData; ++i) {
      for (std::size_t j = 0; j < kShard; ++j) {
        if (shards[i][j] != byteAt(i, j)) return false;
      }
    }
    return true;
  }
};

// Runs `op` once an iteration; reports `bytes` an op per second, and the allocations per op under
// `label`.
template <typename Op>
void measure(benchmark::State& state, std::size_t bytes, const char* label, Op op) {
  const auto before = ostrelld::bench::allocations();
  for (auto _ : state) {
    op();
    benchmark::ClobberMemory();
  }
  const auto ops = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters[label] = static_cast<double>(ostrelld::bench::allocations() - before) / ops;
}

// Counted in the group's data bytes.
constexpr std::size_t kGroupBytes = rs::kData * kShard;

void BM_FecEncodeIsal(benchmark::State& state) {
  const rs code;
  group g;
  const auto all = g.all();
  measure(state, kGroupBytes, "allocs/group", [&] {
    code.encode(g.data(), {all[8], all[9], all[10], all[11]}, kShard);
  });
}

void BM_FecEncodePlain(benchmark::State& state) {
  const rs code;
  const plainField field;
  group g;
  const auto all = g.all();
  measure(state, kGroupBytes, "allocs/group", [&] {
    field.apply(code.row(rs::kData).data(), rs::kParity, g.data(), all.data() + rs::kData, kShard);
  });
}

// The worst case: the first four data shards lost (overwritten before each rebuild), rebuilt from
// the other four and the parity.
constexpr std::size_t kLost = rs::kParity;

void lose(group& g) {
  for (std::size_t i = 0; i < kLost; ++i) std::fill(g.shards[i].begin(), g.shards[i].end(), 0);
}

void BM_FecDecodeIsal(benchmark::State& state) {
  const rs code;
  group g;
  const auto all = g.all();
  code.encode(g.data(), {all[8], all[9], all[10], all[11]}, kShard);
  std::bitset<rs::kTotal> present;
  present.set();
  for (std::size_t i = 0; i < kLost; ++i) present.reset(i);
  measure(state, kGroupBytes, "allocs/group", [&] {
    lose(g);
    code.reconstruct(all, present, kShard);
  });
  if (!g.intact()) state.SkipWithError("rebuilt wrong");
}

// The same rebuild: invert the rows of the shards that came, apply the rows of the lost ones.
void BM_FecDecodePlain(benchmark::State& state) {
  const rs code;
  const plainField field;
  group g;
  const auto all = g.all();
  field.apply(code.row(rs::kData).data(), rs::kParity, g.data(), all.data() + rs::kData, kShard);
  std::array<const std::uint8_t*, rs::kData> sources{};
  std::array<std::uint8_t, 64> chosen{};
  for (std::size_t n = 0; n < rs::kData; ++n) {
    sources[n] = all[kLost + n];
    std::copy_n(code.row(kLost + n).begin(), rs::kData, chosen.begin() + n * rs::kData);
  }
  measure(state, kGroupBytes, "allocs/group", [&] {
    lose(g);
    field.apply(field.invert(chosen).data(), kLost, sources, all.data(), kShard);
  });
  if (!g.intact()) state.SkipWithError("rebuilt wrong");
}

std::array<std::uint8_t, 32> somePassword() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  return key;
}

// `size` is the FEC packet; the datagram adds the nonce and the tag.
void BM_SealerSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto sealer = newAesGcmSealer(somePassword()).value();
  std::vector<std::uint8_t> datagram(12 + size + 16, 0xab);
  measure(state, size, "allocs/op", [&] { sealer->seal(datagram); });
}

// Opening decrypts in place: each op opens a fresh copy of one sealed datagram (the copy counts).
void BM_SealerOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto sealer = newAesGcmSealer(somePassword()).value();
  std::vector<std::uint8_t> sealed(12 + size + 16, 0xab);
  sealer->seal(sealed);
  std::vector<std::uint8_t> datagram = sealed;
  bool opened = true;
  measure(state, size, "allocs/op", [&] {
    std::copy(sealed.begin(), sealed.end(), datagram.begin());
    opened = opened && sealer->open(datagram).has_value();
  });
  if (!opened) state.SkipWithError("did not open");
}

// OpenSSL alone: a keyed context, a fixed nonce set per message, encrypt and take the tag.
void BM_EvpAesGcmSeal(benchmark::State& state) {
  const auto key = somePassword();
  const std::array<std::uint8_t, 12> nonce{};
  const auto size = static_cast<int>(state.range(0));
  std::vector<std::uint8_t> text(static_cast<std::size_t>(size), 0xab);
  std::array<std::uint8_t, 16> tag{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  bool ok = true;
  measure(state, text.size(), "allocs/op", [&] {
    int n = 0;
    ok = ok && EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_EncryptUpdate(ctx, text.data(), &n, text.data(), size) == 1 &&
         EVP_EncryptFinal_ex(ctx, text.data() + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  });
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) state.SkipWithError("EVP failed");
}

BENCHMARK(BM_FecEncodeIsal);
BENCHMARK(BM_FecEncodePlain);
BENCHMARK(BM_FecDecodeIsal);
BENCHMARK(BM_FecDecodePlain);
BENCHMARK(BM_SealerSeal)->ArgName("size")->Apply([](auto* b) {
  for (int size : kSealSizes) b->Arg(size);
});
BENCHMARK(BM_EvpAesGcmSeal)->ArgName("size")->Apply([](auto* b) {
  for (int size : kSealSizes) b->Arg(size);
});
BENCHMARK(BM_SealerOpen)->ArgName("size")->Apply([](auto* b) {
  for (int size : kSealSizes) b->Arg(size);
});

}  // namespace
}  // namespace ostrelld::core::kcp

BENCHMARK_MAIN();
