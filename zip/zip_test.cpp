/*
 * Checks the writer three ways: byte layouts of small archives traced field by field, archives
 * parsed back and decrypted by the test parser, and outside tools (unzip, 7z, Python's zipfile)
 * reading files written to a temporary directory. EncryptedArchive and PlainArchive build whole
 * archives in memory through the public entry points. Further tests cover refused entries, sink
 * errors, ZIP64 for many entries and for one entry over 4 GiB, the header accessors and
 * SafeNamePart.
 */
#include "zip/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "pkg/helper/crypto.h"
#include "pkg/helper/test_util.h"
#include "zip/crypto.h"
#include "zip/zip_test_util.h"

namespace zip {
namespace {

using helper::testing::HaveCommand;
using helper::testing::RunCommand;
using helper::testing::TempDir;
using testing::Le;

using Clock = std::chrono::system_clock;

struct File {
  std::string name;
  std::string data;
};

// The local time year-month-day hour:minute:second.
Clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  // tm_isdst = -1 lets mktime decide on summer time; the result is the instant whose local wall
  // clock shows these digits, which the writer stores, so the expected MS-DOS fields hold in any
  // zone.
  struct tm tm {};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
  tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s, tm.tm_isdst = -1;
  return Clock::from_time_t(mktime(&tm));
}

// The default time is taken anew at each call, so tests that compare two archives pass one time to
// both.
std::string EncryptedArchive(const std::vector<File>& files, std::string_view password,
                             Clock::time_point when = Clock::now()) {
  std::string out;
  Writer w(&out);
  for (const File& f : files) {
    auto fw = w.EncryptTime(f.name, password, kStandardEncryption, when);
    EXPECT_TRUE(fw.has_value()) << fw.error().message();
    // Written in pieces, as a copy loop does.
    for (size_t i = 0; i < f.data.size(); i += 7000) EXPECT_TRUE((*fw)->Write(f.data.substr(i, 7000)));
  }
  EXPECT_TRUE(w.Close());
  return out;
}

std::string PlainArchive(const std::vector<File>& files, Clock::time_point when) {
  std::string out;
  Writer w(&out);
  for (const File& f : files) {
    auto fw = w.CreateTime(f.name, when);
    EXPECT_TRUE(fw.has_value()) << fw.error().message();
    EXPECT_TRUE((*fw)->Write(f.data));
  }
  EXPECT_TRUE(w.Close());
  return out;
}

void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Wraps s in single quotes for the shell; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so passwords and paths reach the tools as one argument.
std::string Quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Built once per process; big.bin is random and differs from run to run, while the order of the
// entries stays fixed.
const std::vector<File>& SampleFiles() {
  static const std::vector<File> files = {
      {"readme.txt", ""},
      {"nginx/example.com_cert_chain.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
      {"证书/中文名_key.key", "key bytes \xe4\xb8\xad"},
      // Incompressible and larger than the output buffer: many deflate blocks.
      {"tomcat/big.bin", helper::GenerateRandomKey(300 * 1024)},
  };
  return files;
}

// Outside readers extract every entry of an encrypted archive with the right
// password and refuse a wrong one. (Entries are piped out in archive order;
// unzip shows names without the UTF-8 flag as code page 437, so it is not
// asked for entries by name.)
TEST(ZipPeer, EncryptedArchiveOpensWithPasswordOnly) {
  struct Peer {
    const char* tool;
    const char* extract;  // {} is replaced by: password archive
  };
  const Peer peers[] = {
      {"unzip", "unzip -p -P "},
      {"7z", "7z x -so -p"},
  };
  TempDir dir;
  const std::string password = "s3cret pass";
  std::string archive = dir.path() / "enc.zip";
  WriteFile(archive, EncryptedArchive(SampleFiles(), password));
  std::string all;
  for (const File& f : SampleFiles()) all += f.data;
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.tool);
    // A missing tool fails the test rather than skipping it, so the peer check never passes
    // unseen.
    if (!HaveCommand(peer.tool)) GTEST_FAIL() << peer.tool << " missing: run scripts/install-deps.sh";
    // stdin is /dev/null so no password prompt can wait; stderr is dropped, leaving the extracted
    // bytes, which in archive order concatenate to all.
    auto ok = RunCommand(peer.extract + Quote(password) + " " + Quote(archive) + " 2>/dev/null </dev/null");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out == all, true);
    // With a wrong password the tool must fail and no certificate text may reach its output.
    auto bad = RunCommand(peer.extract + Quote("wrong") + " " + Quote(archive) + " 2>/dev/null </dev/null");
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(bad.out.find(SampleFiles()[1].data), std::string::npos);
  }
  // 7z's listing names every entry as encrypted deflate.
  auto list = RunCommand("7z l -slt -p" + Quote(password) + " " + Quote(archive) + " </dev/null");
  EXPECT_EQ(list.status, 0);
  size_t encrypted = 0;
  for (size_t at = 0; (at = list.out.find("Encrypted = +", at)) != std::string::npos; ++at) ++encrypted;
  EXPECT_EQ(encrypted, SampleFiles().size());
  EXPECT_NE(list.out.find("Method = ZipCrypto Deflate"), std::string::npos);
}

// Byte layout of the smallest encrypted archive: one empty "readme.txt".
TEST(ZipLayout, EmptyEncryptedEntry) {
  Clock::time_point when = LocalTime(2024, 7, 9, 14, 30, 45);
  std::string out = EncryptedArchive({{"readme.txt", ""}}, "pw", when);
  // MS-DOS time: hour * 2048 + minute * 32 + second / 2, so 45 s is stored as 22 and reads back as
  // 44 s.
  const uint16_t kTime = 14 * 2048 + 30 * 32 + 22;
  // MS-DOS date: (year - 1980) * 512 + month * 32 + day; 2024 gives 44.
  const uint16_t kDate = 44 * 512 + 7 * 32 + 9;

  // Local header.
  EXPECT_EQ(Le(out, 0, 4), 0x04034B50u);
  // Version needed 20; flags 0x0009 are bit 0 (encrypted) and bit 3 (data descriptor); method 8 is
  // deflate.
  EXPECT_EQ(Le(out, 4, 2), 20u);
  EXPECT_EQ(Le(out, 6, 2), 0x0009u);
  EXPECT_EQ(Le(out, 8, 2), 8u);
  EXPECT_EQ(Le(out, 10, 2), kTime);
  EXPECT_EQ(Le(out, 12, 2), kDate);
  // With bit 3 set, the local CRC-32 and both sizes are zero; the real values follow in the
  // descriptor.
  EXPECT_EQ(Le(out, 14, 12), 0u);  // CRC-32 and both sizes
  // Name length 10 and extra length 0, so the entry's data starts at 30 + 10 = 40.
  EXPECT_EQ(Le(out, 26, 2), 10u);
  EXPECT_EQ(Le(out, 28, 2), 0u);
  EXPECT_EQ(out.substr(30, 10), "readme.txt");
  // Encryption header and the final empty deflate block (03 00).
  ZipCrypto c("pw");
  // 14 bytes: the 12-byte encryption header plus the two bytes of the empty deflate block; the
  // descriptor follows at 54.
  std::string plain = c.Decrypt(out.substr(40, 14));
  // Bytes 10 and 11 of the encryption header hold the MS-DOS time; with bit 3 set readers check
  // the last one against the password instead of the CRC.
  EXPECT_EQ(static_cast<unsigned char>(plain[10]), kTime & 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(plain[11]), kTime >> 8);
  EXPECT_EQ(plain.substr(12), std::string("\x03\x00", 2));
  // Data descriptor: CRC 0, 14 bytes stored, 0 plain.
  EXPECT_EQ(Le(out, 54, 4), 0x08074B50u);
  EXPECT_EQ(Le(out, 58, 4), 0u);
  EXPECT_EQ(Le(out, 62, 4), 14u);
  EXPECT_EQ(Le(out, 66, 4), 0u);
  // 70 bytes of entry, a 46-byte central header plus the 10-byte name (56, at offset 70), and a
  // 22-byte end record with no comment.
  ASSERT_EQ(out.size(), 70u + 46 + 10 + 22);

  testing::Archive a = testing::Parse(out);
  ASSERT_EQ(a.entries.size(), 1u);
  const testing::CentralEntry& e = a.entries[0];
  EXPECT_EQ(e.creator, 20);
  EXPECT_EQ(e.reader, 20);
  EXPECT_EQ(e.flags, 0x0009);
  EXPECT_EQ(e.method, 8);
  EXPECT_EQ(e.time, kTime);
  EXPECT_EQ(e.date, kDate);
  EXPECT_EQ(e.crc, 0u);
  EXPECT_EQ(e.csize32, 14u);
  EXPECT_EQ(e.usize32, 0u);
  EXPECT_EQ(e.attrs, 0u);
  EXPECT_EQ(e.offset32, 0u);
  EXPECT_TRUE(e.extra.empty());
  EXPECT_EQ(a.eocd_records, 1);
  EXPECT_EQ(a.eocd_offset, 70u);
  EXPECT_EQ(a.eocd_size, 56u);
  EXPECT_EQ(a.eocd_comment_len, 0);
  EXPECT_FALSE(a.zip64_end);
}

// Every entry of an encrypted archive: flags 0x0009, CRC and sizes in the
// descriptor and the central header, names unchanged and no UTF-8 flag.
TEST(ZipLayout, EncryptedEntriesInOrder) {
  std::string out = EncryptedArchive(SampleFiles(), "pw");
  testing::Archive a = testing::Parse(out);
  ASSERT_EQ(a.entries.size(), SampleFiles().size());
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const auto& e = a.entries[i];
    const File& f = SampleFiles()[i];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(e.name, f.name);
    EXPECT_EQ(e.flags, 0x0009);
    EXPECT_EQ(e.local_flags, 0x0009);
    EXPECT_TRUE(e.local_extra.empty());
    // zlib's CRC-32 of the plain data, which the central header and the descriptor must both
    // carry.
    uint32_t crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(f.data.data()), f.data.size()));
    EXPECT_EQ(e.crc, crc);
    EXPECT_EQ(e.usize, f.data.size());
    EXPECT_EQ(Le(e.descriptor, 4, 4), crc);
    EXPECT_EQ(Le(e.descriptor, 8, 4), e.csize);
    EXPECT_EQ(Le(e.descriptor, 12, 4), e.usize);
    EXPECT_EQ(testing::Contents(e, "pw") == f.data, true);
  }
}

// The same file, password and second: new random header bytes, so both the
// header and the data differ.
TEST(ZipLayout, EncryptionHeadersAreFreshPerEntry) {
  Clock::time_point when = Clock::now();
  std::vector<File> files = {{"a.pem", "same content"}};
  testing::Archive a = testing::Parse(EncryptedArchive(files, "pw", when));
  testing::Archive b = testing::Parse(EncryptedArchive(files, "pw", when));
  ASSERT_EQ(a.entries.size(), 1u);
  ASSERT_EQ(b.entries.size(), 1u);
  // Same time and password, so differing first 12 bytes come only from fresh random header bytes;
  // the data differs too, since the cipher's keys take in those header bytes first.
  EXPECT_NE(a.entries[0].data.substr(0, 12), b.entries[0].data.substr(0, 12));
  EXPECT_NE(a.entries[0].data.substr(12), b.entries[0].data.substr(12));
  EXPECT_EQ(testing::Contents(a.entries[0], "pw"), testing::Contents(b.entries[0], "pw"));
}

// Plain archives: no encryption, the timestamp extra in both headers and the
// UTF-8 flag where the name needs it; outside readers agree.
TEST(ZipLayout, PlainArchive) {
  Clock::time_point when = LocalTime(2024, 7, 9, 14, 30, 45);
  // The UTF-8 flag per case: the Chinese name is valid UTF-8 with bytes above 0x7D, a backslash
  // and '~' (0x7E) also set it, and \xff makes the name invalid UTF-8, so no flag.
  const struct {
    std::string name;
    bool utf8;
  } cases[] = {
      {"nginx/a_cert.pem", false},
      {"证书_cert.pem", true},
      {"back\\slash.txt", true},
      {"tilde~.txt", true},
      {"invalid\xff.txt", false},
  };
  std::vector<File> files;
  for (const auto& c : cases) files.push_back({c.name, "data of " + c.name});
  std::string out = PlainArchive(files, when);
  testing::Archive a = testing::Parse(out);
  ASSERT_EQ(a.entries.size(), std::size(cases));
  // Id 0x5455 little-endian, data length 5, flag 1 (modification time only), then the Unix time as
  // four little-endian bytes.
  std::string extra = std::string("\x55\x54\x05\x00\x01", 5);
  uint32_t unix_time = static_cast<uint32_t>(Clock::to_time_t(when));
  for (int i = 0; i < 4; ++i) extra.push_back(static_cast<char>((unix_time >> (8 * i)) & 0xFF));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& e = a.entries[i];
    EXPECT_EQ(e.flags, cases[i].utf8 ? 0x0808 : 0x0008);
    EXPECT_EQ(e.reader, 20);
    EXPECT_EQ(e.creator, 20);
    EXPECT_EQ(e.extra, extra);
    EXPECT_EQ(e.local_extra, extra);
    EXPECT_EQ(e.time, 14 * 2048 + 30 * 32 + 22);
    EXPECT_EQ(testing::Contents(e), files[i].data);
  }

  TempDir dir;
  std::string archive = dir.path() / "plain.zip";
  WriteFile(archive, out);
  ASSERT_TRUE(HaveCommand("python3"));
  // Prints whether each name equals its contents after the 8-byte "data of " prefix, and the date
  // zipfile decodes.
  auto py = RunCommand("python3 -c 'import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1])\n"
                       "for i in z.infolist(): print(i.filename == z.read(i)[8:].decode(\"utf-8\", \"replace\"), i.date_time)'"
                       " " + Quote(archive));
  ASSERT_EQ(py.status, 0);
  // Python decodes names without the flag as code page 437: the invalid
  // UTF-8 name comes out differently.
  EXPECT_EQ(py.out, "True (2024, 7, 9, 14, 30, 44)\n"
                    "True (2024, 7, 9, 14, 30, 44)\n"
                    "True (2024, 7, 9, 14, 30, 44)\n"
                    "True (2024, 7, 9, 14, 30, 44)\n"
                    "False (2024, 7, 9, 14, 30, 44)\n");
  // unzip -t checks every entry's CRC; its output is shown only on failure.
  auto t = RunCommand("unzip -tq " + Quote(archive) + " 2>&1");
  EXPECT_EQ(t.status, 0) << t.out;
}

// One Writer through refused entries, closure by later calls and a second Close; only the two
// accepted entries may remain.
TEST(ZipWriter, Errors) {
  std::string out;
  Writer w(&out);
  auto first = w.Encrypt("a.txt", "pw", kStandardEncryption);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->Write("abc"));

  // A method other than traditional encryption: refused, nothing added.
  auto aes = w.Encrypt("b.txt", "pw", 2);
  // A refused call still closes the open entry, as the failing write below shows.
  ASSERT_FALSE(aes.has_value());
  EXPECT_TRUE(base::Is(aes.error(), ErrEncryptionMethod));
  FileHeader bzip2;
  bzip2.Name = "c.txt";
  // 12 is neither kStore nor kDeflate, so CreateHeader refuses it with ErrAlgorithm.
  bzip2.Method = 12;
  auto unknown = w.CreateHeader(bzip2);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrAlgorithm));
  EXPECT_EQ(unknown.error().message(), "zip: unsupported compression algorithm");

  // The first entry was closed by the next Create: writing to it fails.
  auto write = (*first)->Write("more");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), "zip: write to closed file");

  auto second = w.Encrypt("d.txt", "pw", kStandardEncryption);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(w.Close());
  // The second Close is refused, and Encrypt then fails because the Writer is closed.
  auto again = w.Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "zip: writer closed twice");
  EXPECT_FALSE(w.Encrypt("e.txt", "pw", kStandardEncryption).has_value());

  testing::Archive a = testing::Parse(out);
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[0].name, "a.txt");
  EXPECT_EQ(testing::Contents(a.entries[0], "pw"), "abc");
  EXPECT_EQ(a.entries[1].name, "d.txt");
  EXPECT_EQ(testing::Contents(a.entries[1], "pw"), "");
}

// A failing output passes its error up unchanged.
TEST(ZipWriter, OutputErrorPassesUp) {
  const base::Error kDiskFull = base::Error::Sentinel("disk full");
  // Every sink call fails, so the error shows only once bytes leave the buffer.
  Writer w([&](std::string_view) -> base::Status { return base::Fail(kDiskFull); });
  auto f = w.Encrypt("a.txt", "pw", kStandardEncryption);
  ASSERT_TRUE(f.has_value());
  // Three bytes still fit the output buffer, so the sink is not called yet; Close flushes and
  // returns the sink's error as it is.
  ASSERT_TRUE((*f)->Write("abc"));  // still buffered
  auto st = w.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kDiskFull));
}

// A stored entry with a password still starts with its encryption header.
TEST(ZipWriter, StoredEncryptedEntryHasHeader) {
  std::string out;
  Writer w(&out);
  for (std::string data : {"", "stored bytes"}) {
    FileHeader h;
    h.Name = "s" + std::to_string(data.size());
    h.Method = kStore;
    h.SetPassword("pw");
    h.SetEncryptionMethod(kStandardEncryption);
    auto f = w.CreateHeader(h);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE((*f)->Write(data));
  }
  ASSERT_TRUE(w.Close());
  testing::Archive a = testing::Parse(out);
  ASSERT_EQ(a.entries.size(), 2u);
  // The empty stored entry with a password still takes 12 bytes: the encryption header alone.
  EXPECT_EQ(a.entries[0].csize, 12u);
  EXPECT_EQ(testing::Contents(a.entries[1], "pw"), "stored bytes");
  TempDir dir;
  WriteFile(dir.path() / "s.zip", out);
  auto t = RunCommand("unzip -tq -P pw " + Quote((dir.path() / "s.zip").string()) + " 2>&1");
  EXPECT_EQ(t.status, 0) << t.out;
}

// More than 65534 entries: the ZIP64 end record and locator, the 16-bit
// counts at their maximum; outside readers list every entry.
TEST(ZipLayout, Zip64ForManyEntries) {
  // 65536 entries pass the 65535 marker, so the count needs the ZIP64 end record.
  constexpr int kEntries = 65536;
  std::string out;
  {
    Writer w(&out);
    for (int i = 0; i < kEntries; ++i) {
      auto f = w.CreateTime(std::to_string(i), Clock::now());
      ASSERT_TRUE(f.has_value());
      ASSERT_TRUE((*f)->Write("x"));
    }
    ASSERT_TRUE(w.Close());
  }
  testing::Archive a = testing::Parse(out);
  EXPECT_TRUE(a.zip64_end);
  // With the ZIP64 end record the classic end record holds markers for size and offset as well as
  // for the count.
  EXPECT_EQ(a.eocd_records, 0xFFFF);
  EXPECT_EQ(a.eocd_size, 0xFFFFFFFFu);
  EXPECT_EQ(a.eocd_offset, 0xFFFFFFFFu);
  EXPECT_EQ(a.entries.size(), static_cast<size_t>(kEntries));

  TempDir dir;
  std::string archive = dir.path() / "many.zip";
  WriteFile(archive, out);
  // zipfile must see all 65536 entries and find the last one, "65535", by name.
  auto py = RunCommand("python3 -c 'import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()), z.read(\"65535\").decode())'"
                       " " + Quote(archive));
  EXPECT_EQ(py.out, "65536 x\n");
  auto t = RunCommand("unzip -tq " + Quote(archive) + " 2>&1");
  EXPECT_EQ(t.status, 0) << t.out;
}

// Sizes and offsets past 32 bits. The 4 GiB of zeros go into a sparse file,
// so outside readers can check the ZIP64 fields without the disk filling.
TEST(ZipLayout, Zip64ForLargeEntry) {
  TempDir dir;
  std::string archive = (dir.path() / "large.zip").string();
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // An all-zero chunk becomes a seek, leaving a hole in the sparse file; other bytes are written,
  // and a short write fails.
  Writer w([fd](std::string_view data) -> base::Status {
    if (data.find_first_not_of('\0') == std::string_view::npos) {
      if (::lseek(fd, static_cast<off_t>(data.size()), SEEK_CUR) < 0) return base::Fail("seek");
      return {};
    }
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return base::Fail("write");
    return {};
  });
  // One byte past 4 GiB, so the sizes overflow 32 bits; stored, so the compressed size is the
  // same.
  constexpr uint64_t kBig = 0x100000000ull + 1;
  FileHeader h;
  h.Name = "big.bin";
  h.Method = kStore;
  auto big = w.CreateHeader(h);
  ASSERT_TRUE(big.has_value());
  // 4096 full 1 MiB chunks of zeros, then the last cut to the remaining single byte.
  const std::string chunk(1 << 20, '\0');
  uint64_t left = kBig;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    ASSERT_TRUE((*big)->Write(std::string_view(chunk).substr(0, n)));
    left -= n;
  }
  auto small = w.CreateTime("after.txt", Clock::now());
  ASSERT_TRUE(small.has_value());
  ASSERT_TRUE((*small)->Write("after the big one"));
  ASSERT_TRUE(w.Close());
  ::close(fd);

  // The seek skips the local header (30 bytes plus the 7-byte name, no extra) and the data to the
  // ZIP64 data descriptor, read as signature, CRC-32 and two 64-bit sizes.
  auto py = RunCommand(
      "python3 -c 'import sys, zipfile, struct\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist(): print(i.filename, i.file_size, i.compress_size, i.header_offset, i.extract_version)\n"
      "print(z.read(\"after.txt\").decode())\n"
      "f = open(sys.argv[1], \"rb\"); f.seek(30 + 7 + (1 << 32) + 1)\n"
      "sig, crc, cs, us = struct.unpack(\"<IIQQ\", f.read(24)); print(hex(sig), hex(crc), cs, us)'"
      " " + Quote(archive));
  ASSERT_EQ(py.status, 0);
  // after.txt's local header follows the 24-byte descriptor: signature 4, CRC 4 and two 8-byte
  // sizes; big.bin at offset 0 needs version 45.
  uint64_t after = 30 + 7 + kBig + 24;
  std::string want = "big.bin 4294967297 4294967297 0 45\n"
                     "after.txt 17 19 " + std::to_string(after) + " 20\n"
                     "after the big one\n"
                     "0x8074b50 0x41d912ff 4294967297 4294967297\n";
  // The compressed size of "after.txt" depends on the deflater; compare the rest.
  auto line2 = py.out.find("after.txt 17 ");
  ASSERT_NE(line2, std::string::npos) << py.out;
  std::string got = py.out;
  // "after.txt 17 " is 13 characters; the token from there to the next space is the compressed
  // size, replaced by the 19 in want.
  size_t sp = got.find(' ', line2 + 13);
  got.replace(line2 + 13, sp - (line2 + 13), "19");
  EXPECT_EQ(got, want);
}

TEST(ZipHeader, TimeAndModeAccessors) {
  FileHeader h;
  h.Name = "dir/file.txt";
  // ModTime reads the fields as UTC, so the local digits come back as a UTC time; 2024 is a leap
  // year, and 59 s becomes 58 at two-second resolution.
  h.SetModTime(LocalTime(2024, 2, 29, 23, 59, 59));
  EXPECT_EQ(h.ModTime(), std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{23} +
                             std::chrono::minutes{59} + std::chrono::seconds{58});
  // The creator's high byte is the host: 3 Unix, 0x13 macOS, 0 MS-DOS, 0x0B NTFS; another host
  // gives mode 0. MS-DOS read-only 0x01 drops the write bits of 0666, and 0x10 or a trailing "/"
  // makes a directory.
  const struct {
    uint16_t creator;
    uint32_t attrs;
    std::string name;
    mode_t mode;
  } cases[] = {
      {0x0314, 0100644u << 16, "a", 0100644},
      {0x1314, 0040755u << 16, "d/", 040755},
      {0x0014, 0x01, "ro.txt", 0100444},
      {0x0014, 0x00, "rw.txt", 0100666},
      {0x0014, 0x10, "dir", 040777},
      {0x0B14, 0x00, "ntfs/", 040666},
      {0x0714, 0x00, "other", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader m;
    m.Name = c.name;
    m.CreatorVersion = c.creator;
    m.ExternalAttrs = c.attrs;
    EXPECT_EQ(m.Mode(), c.mode);
  }
  FileHeader ro;
  ro.Name = "sub/dir/";
  ro.CreatorVersion = 20;
  // SetMode puts host 3 in the high byte and keeps version 0x14; 0555 has no write bits, so
  // read-only 0x01 joins directory 0x10.
  ro.SetMode(040555);
  EXPECT_EQ(ro.CreatorVersion, 0x0314);
  EXPECT_EQ(ro.ExternalAttrs, (040555u << 16) | 0x11);
  // FileInfo drops the trailing "/" and keeps the last element; an empty name gives ".".
  FileInfoView info = ro.FileInfo();
  EXPECT_EQ(info.Name, "dir");
  EXPECT_TRUE(info.IsDir);
  EXPECT_EQ(info.Mode, 040555u);
  FileHeader empty;
  EXPECT_EQ(empty.FileInfo().Name, ".");
  EXPECT_FALSE(empty.IsEncrypted());
  empty.SetPassword("x");
  EXPECT_TRUE(empty.IsEncrypted());
}

TEST(ZipName, SafeNamePart) {
  // Traces: "../../etc/passwd" is "__" "_" "__" "_" etc "_" passwd; in "..." only the first pair
  // is replaced, giving "__."; \n and 0x7F are control characters; spaces and non-ASCII text pass.
  const struct {
    std::string in, want;
  } cases[] = {
      {"example.com", "example.com"},
      {"_.example.com", "_.example.com"},
      {"../../etc/passwd", "______etc_passwd"},
      {"a\\b", "a_b"},
      {"...", "__."},
      {"line\nbreak\x7f", "line_break_"},
      {"证书 名", "证书 名"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeNamePart(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zip
