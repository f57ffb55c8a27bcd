// Test-only reading of the archives the writer makes: the central directory,
// each entry's local header, data and data descriptor, and inflating an
// entry's data. Every check of a length fails the test instead of reading
// past the end.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zip/crypto.h"

namespace zip::testing {

inline uint64_t Le(std::string_view b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(off + i));
  return v;
}

struct CentralEntry {
  uint16_t creator = 0, reader = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0, csize32 = 0, usize32 = 0, attrs = 0, offset32 = 0;
  std::string name, extra, comment;
  // From the ZIP64 extra when present, else the 32-bit fields.
  uint64_t csize = 0, usize = 0, offset = 0;
  // The local header.
  uint16_t local_reader = 0, local_flags = 0, local_method = 0, local_time = 0, local_date = 0;
  uint32_t local_crc = 0, local_csize = 0, local_usize = 0;
  std::string local_extra;
  std::string data;        // the entry's data as stored
  std::string descriptor;  // the data descriptor's bytes
};

struct Archive {
  std::vector<CentralEntry> entries;
  uint16_t eocd_records = 0;
  uint32_t eocd_size = 0, eocd_offset = 0;
  uint16_t eocd_comment_len = 0;
  bool zip64_end = false;
  uint64_t cd_offset = 0, cd_size = 0, records = 0;
};

// Reads an archive whose last 22 bytes are the end record (no comment).
inline Archive Parse(std::string_view b) {
  Archive a;
  size_t e = b.size() - 22;
  EXPECT_EQ(Le(b, e, 4), 0x06054B50u);
  a.eocd_records = static_cast<uint16_t>(Le(b, e + 10, 2));
  a.eocd_size = static_cast<uint32_t>(Le(b, e + 12, 4));
  a.eocd_offset = static_cast<uint32_t>(Le(b, e + 16, 4));
  a.eocd_comment_len = static_cast<uint16_t>(Le(b, e + 20, 2));
  a.records = a.eocd_records, a.cd_size = a.eocd_size, a.cd_offset = a.eocd_offset;
  if (e >= 76 && Le(b, e - 20, 4) == 0x07064B50u) {
    a.zip64_end = true;
    size_t z = static_cast<size_t>(Le(b, e - 20 + 8, 8));
    EXPECT_EQ(z, e - 76);
    EXPECT_EQ(Le(b, z, 4), 0x06064B50u);
    EXPECT_EQ(Le(b, z + 4, 8), 44u);
    a.records = Le(b, z + 32, 8);
    a.cd_size = Le(b, z + 40, 8);
    a.cd_offset = Le(b, z + 48, 8);
  }
  size_t p = static_cast<size_t>(a.cd_offset);
  for (uint64_t i = 0; i < a.records; ++i) {
    CentralEntry c;
    EXPECT_EQ(Le(b, p, 4), 0x02014B50u);
    c.creator = Le(b, p + 4, 2), c.reader = Le(b, p + 6, 2), c.flags = Le(b, p + 8, 2);
    c.method = Le(b, p + 10, 2), c.time = Le(b, p + 12, 2), c.date = Le(b, p + 14, 2);
    c.crc = Le(b, p + 16, 4), c.csize32 = Le(b, p + 20, 4), c.usize32 = Le(b, p + 24, 4);
    size_t n = Le(b, p + 28, 2), m = Le(b, p + 30, 2), k = Le(b, p + 32, 2);
    c.attrs = Le(b, p + 38, 4), c.offset32 = Le(b, p + 42, 4);
    c.name = std::string(b.substr(p + 46, n));
    c.extra = std::string(b.substr(p + 46 + n, m));
    c.comment = std::string(b.substr(p + 46 + n + m, k));
    c.csize = c.csize32, c.usize = c.usize32, c.offset = c.offset32;
    for (size_t x = 0; x + 4 <= c.extra.size();) {
      size_t len = Le(c.extra, x + 2, 2);
      if (Le(c.extra, x, 2) == 1) {
        EXPECT_EQ(len, 24u);
        c.usize = Le(c.extra, x + 4, 8), c.csize = Le(c.extra, x + 12, 8), c.offset = Le(c.extra, x + 20, 8);
      }
      x += 4 + len;
    }
    p += 46 + n + m + k;
    // Local header, data and descriptor (only for archives held whole).
    size_t l = static_cast<size_t>(c.offset);
    if (l + 30 <= b.size() && Le(b, l, 4) == 0x04034B50u) {
      c.local_reader = Le(b, l + 4, 2), c.local_flags = Le(b, l + 6, 2), c.local_method = Le(b, l + 8, 2);
      c.local_time = Le(b, l + 10, 2), c.local_date = Le(b, l + 12, 2), c.local_crc = Le(b, l + 14, 4);
      c.local_csize = Le(b, l + 18, 4), c.local_usize = Le(b, l + 22, 4);
      size_t ln = Le(b, l + 26, 2), lm = Le(b, l + 28, 2);
      EXPECT_EQ(b.substr(l + 30, ln), c.name);
      c.local_extra = std::string(b.substr(l + 30 + ln, lm));
      size_t d = l + 30 + ln + lm;
      c.data = std::string(b.substr(d, static_cast<size_t>(c.csize)));
      size_t dl = (c.csize >= 0xFFFFFFFFu || c.usize >= 0xFFFFFFFFu) ? 24 : 16;
      c.descriptor = std::string(b.substr(d + static_cast<size_t>(c.csize), dl));
    }
    a.entries.push_back(std::move(c));
  }
  EXPECT_EQ(p, a.cd_offset + a.cd_size);
  return a;
}

inline std::string Inflate(std::string_view raw) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The plain bytes of an entry: decrypted (the 12-byte header dropped) when
// a password is given, then inflated.
inline std::string Contents(const CentralEntry& c, std::string_view password = {}) {
  std::string data = c.data;
  if (!password.empty()) {
    ZipCrypto z(password);
    data = z.Decrypt(data).substr(12);
  }
  return c.method == 8 ? Inflate(data) : data;
}

}  // namespace zip::testing
