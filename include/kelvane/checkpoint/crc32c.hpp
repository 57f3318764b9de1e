// CRC32C (Castagnoli polynomial, reflected, as in iSCSI and ext4), the checksum of every checkpoint
// section. x86-64 processors since 2008 and ARMv8 compute it with one instruction per 8 bytes, so
// checking a section costs a fraction of reading it; elsewhere a table of 8 x 256 entries takes 8
// bytes per step. Any burst of up to 32 flipped bits, so any flipped byte, changes the value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvane::checkpoint {

namespace crc32c_detail {

inline constexpr std::uint32_t polynomial = 0x82F63B78u;  // reflected 0x1EDC6F41

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? polynomial : 0u);
    tables[0][i] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFFu];
  }
  return tables;
}

inline constexpr Tables tables = make_tables();

// Slicing-by-8 over a raw (not inverted) register.
inline std::uint32_t update_table(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  while (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);  // little-endian hosts only, as the format itself
    word ^= crc;
    crc = tables[7][word & 0xFF] ^ tables[6][(word >> 8) & 0xFF] ^ tables[5][(word >> 16) & 0xFF] ^
          tables[4][(word >> 24) & 0xFF] ^ tables[3][(word >> 32) & 0xFF] ^ tables[2][(word >> 40) & 0xFF] ^
          tables[1][(word >> 48) & 0xFF] ^ tables[0][word >> 56];
    data += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ tables[0][(crc ^ *data++) & 0xFFu];
  return crc;
}

// The register shifted over `bytes` zero bytes is a product with x^(8 bytes) modulo the polynomial;
// this joins CRCs of adjacent pieces computed apart (as zlib's crc32_combine does).
inline std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t m = std::uint32_t{1} << 31;
  std::uint32_t product = 0;
  for (;;) {
    if ((a & m) != 0) {
      product ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1u) != 0 ? (b >> 1) ^ polynomial : b >> 1;
  }
  return product;
}

// x^(8 bytes) modulo the polynomial, in the reflected bit order.
inline std::uint32_t shift_operator(std::uint64_t bytes) {
  std::uint32_t power = std::uint32_t{1} << 30;  // x^1
  std::uint32_t result = std::uint32_t{1} << 31;  // x^0
  std::uint64_t bits = bytes * 8;
  while (bits != 0) {
    if ((bits & 1u) != 0) result = multiply_mod(power, result);
    power = multiply_mod(power, power);
    bits >>= 1;
  }
  return result;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELVANE_CRC32C_HARDWARE 1
// The instruction has a latency of 3 cycles and a throughput of 1: three chains over three adjacent
// 32 KiB stripes run at once and are joined by two shifts, about 3x one chain's speed.
inline constexpr std::size_t stripe_bytes = std::size_t{32} << 10;

__attribute__((target("sse4.2"))) inline std::uint64_t chain(std::uint64_t c, const unsigned char* data,
                                                             std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t word;
    std::memcpy(&word, data + 8 * i, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  return c;
}

__attribute__((target("sse4.2"))) inline std::uint32_t update_hardware(std::uint32_t crc, const unsigned char* data,
                                                                       std::size_t size) {
  std::uint64_t c = crc;
  if (size >= 3 * stripe_bytes) {
    static const std::uint32_t shift = shift_operator(stripe_bytes);
    while (size >= 3 * stripe_bytes) {
      std::uint64_t a = c;
      std::uint64_t b = 0;
      std::uint64_t d = 0;
      for (std::size_t i = 0; i < stripe_bytes / 8; ++i) {
        std::uint64_t x, y, z;
        std::memcpy(&x, data + 8 * i, 8);
        std::memcpy(&y, data + stripe_bytes + 8 * i, 8);
        std::memcpy(&z, data + 2 * stripe_bytes + 8 * i, 8);
        a = __builtin_ia32_crc32di(a, x);
        b = __builtin_ia32_crc32di(b, y);
        d = __builtin_ia32_crc32di(d, z);
      }
      const std::uint32_t ab = multiply_mod(shift, static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b);
      c = multiply_mod(shift, ab) ^ static_cast<std::uint32_t>(d);
      data += 3 * stripe_bytes;
      size -= 3 * stripe_bytes;
    }
  }
  c = chain(c, data, size / 8);
  data += size / 8 * 8;
  size %= 8;
  auto c32 = static_cast<std::uint32_t>(c);
  while (size-- > 0) c32 = __builtin_ia32_crc32qi(c32, *data++);
  return c32;
}

inline bool hardware_available() {
  static const bool available = __builtin_cpu_supports("sse4.2");
  return available;
}
#endif

}  // namespace crc32c_detail

// Continues a CRC32C over more bytes: crc32c(b, crc32c(a)) equals crc32c of a followed by b.
inline std::uint32_t crc32c(const void* data, std::size_t size, std::uint32_t previous = 0) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint32_t crc = ~previous;
#ifdef KELVANE_CRC32C_HARDWARE
  if (crc32c_detail::hardware_available()) return ~crc32c_detail::update_hardware(crc, bytes, size);
#endif
  return ~crc32c_detail::update_table(crc, bytes, size);
}

// The portable method, always: the tests compare it with the one crc32c picks.
inline std::uint32_t crc32c_portable(const void* data, std::size_t size, std::uint32_t previous = 0) {
  return ~crc32c_detail::update_table(~previous, static_cast<const unsigned char*>(data), size);
}

}  // namespace kelvane::checkpoint
