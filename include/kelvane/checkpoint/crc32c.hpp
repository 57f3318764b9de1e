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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELVANE_CRC32C_HARDWARE 1
// One dependent chain of the instruction: 8 bytes per 3 cycles, several GB/s, well above disk speed.
__attribute__((target("sse4.2"))) inline std::uint32_t update_hardware(std::uint32_t crc, const unsigned char* data,
                                                                       std::size_t size) {
  std::uint64_t c = crc;
  while (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    c = __builtin_ia32_crc32di(c, word);
    data += 8;
    size -= 8;
  }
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
