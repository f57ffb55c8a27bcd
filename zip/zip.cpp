/*
 * Writes a zip archive in one forward pass to a sink. Each Create or Encrypt call ends the open
 * entry, emits a local header with zero CRC and sizes, and returns a FileWriter whose bytes pass
 * through CRC-32, a compressor, optional ZipCrypto and a counting buffer. CloseEntry then writes a
 * data descriptor and stores the final sizes in the writer's entry list. Close writes the central
 * directory and end records from that list, switching to ZIP64 fields wherever a size, offset or
 * count does not fit.
 */
#include "zip/zip.h"

#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <utility>

#include "pkg/helper/crypto.h"
#include "zip/compress.h"
#include "zip/crypto.h"

namespace zip {
namespace {

using Clock = std::chrono::system_clock;

constexpr uint32_t kLocalHeaderSig = 0x04034B50;
constexpr uint32_t kCentralHeaderSig = 0x02014B50;
constexpr uint32_t kDataDescriptorSig = 0x08074B50;
constexpr uint32_t kEndSig = 0x06054B50;
constexpr uint32_t kZip64EndSig = 0x06064B50;
constexpr uint32_t kZip64LocatorSig = 0x07064B50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kExtTimeExtraId = 0x5455;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
// Two-byte tag, two-byte length, then three 8-byte values (uncompressed size, compressed size,
// offset): 2 + 2 + 24 = 28.
constexpr size_t kZip64ExtraSize = 28;
constexpr size_t kEncryptionHeaderSize = 12;
constexpr size_t kBufferSize = 64 * 1024;

constexpr uint16_t kFlagEncrypted = 0x1;
constexpr uint16_t kFlagDataDescriptor = 0x8;
constexpr uint16_t kFlagUTF8 = 0x800;

// Host bytes of CreatorVersion.
constexpr int kHostFAT = 0, kHostUnix = 3, kHostNTFS = 11, kHostVFAT = 14, kHostMacOSX = 19;

// Little-endian field writer.
class Buf {
 public:
  Buf& u8(uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  Buf& u16(uint16_t v) { return put(v, 2); }
  Buf& u32(uint32_t v) { return put(v, 4); }
  Buf& u64(uint64_t v) { return put(v, 8); }
  Buf& bytes(std::string_view b) {
    s_.append(b);
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  // Writes the low n bytes least significant first: put(0x1234, 2) appends 0x34 and then 0x12.
  Buf& put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string s_;
};

// Used for the central header offset, where any clamped value is joined by the real one in the
// ZIP64 extra, since Needs64 fires for the same values.
uint32_t Clamp32(uint64_t v) { return v > kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(v); }

// A 32-bit field holding kMax32 means "see the ZIP64 extra" to readers, so
// that value itself already needs the ZIP64 form.
bool Needs64(uint64_t v) { return v >= kMax32; }

// Whether a name is valid UTF-8, and whether it needs the UTF-8 flag: a byte
// below 0x20, above 0x7D (which covers every multi-byte character) or a
// backslash, which code page 437 readers would show differently.
struct Utf8Check {
  bool valid = true;
  bool require = false;
};
// Rejects bad lead bytes, truncation, stray continuation bytes, overlong forms, surrogates and
// values above U+10FFFF. For "é" (C3 A9): n = 1, cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which
// is at least 0x80, so the name is valid; require is already set because 0xC3 > 0x7D.
Utf8Check DetectUTF8(std::string_view s) {
  Utf8Check r;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7D || c == '\\') r.require = true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      r.valid = false;
      return r;
    }
    // The last continuation byte sits at i + n, so it must be below size: a lone C3 at the end
    // gives 0 + 1 >= 1 and fails.
    if (i + n >= s.size()) {
      r.valid = false;
      return r;
    }
    for (int k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        r.valid = false;
        return r;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by continuation count, these are the smallest code points each length may encode, so
    // C0 80 (cp 0, n 1) is rejected as overlong.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      r.valid = false;
      return r;
    }
    i += n + 1;
  }
  return r;
}

}  // namespace

// Each "..", slash, backslash, control byte and DEL is replaced, and all other bytes, non-ASCII
// included, are kept. The pair check consumes both dots: "a/../b" gives "a____b" and "..." gives
// "__.".
std::string SafeNamePart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      out += "__";
      ++i;
    } else if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- times ----

DosTime ToDosTime(Clock::time_point t) {
  // Converts through local time. Fields pack as year offset * 512 + month * 32 + day and as hour *
  // 2048 + minute * 32 + second / 2, so 14:30:45 gives 28672 + 960 + 22 = 29654, and the odd
  // second is lost.
  time_t secs = Clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) return {static_cast<uint16_t>((1 << 5) | 1), 0};  // 1980-01-01 00:00:00
  if (year > 2107) {
    return {static_cast<uint16_t>((127 << 9) | (12 << 5) | 31), static_cast<uint16_t>((23 << 11) | (59 << 5) | 29)};
  }
  DosTime d;
  d.date = static_cast<uint16_t>((year - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
  d.time = static_cast<uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2);
  return d;
}

Clock::time_point FileHeader::ModTime() const {
  using namespace std::chrono;
  // Out-of-range fields roll over into the next unit, as calendar
  // arithmetic does.
  year_month ym = year{ModifiedDate / 512 + 1980} / January;
  // The stored month minus one is added as months, so a stored month of 0 lands in December of the
  // year before.
  ym += months{(ModifiedDate / 32) % 16 - 1};
  sys_days day = sys_days(ym / 1) + days{ModifiedDate % 32 - 1};
  return day + hours{ModifiedTime / 2048} + minutes{(ModifiedTime / 32) % 64} + seconds{(ModifiedTime % 32) * 2};
}

void FileHeader::SetModTime(Clock::time_point t) {
  DosTime d = ToDosTime(t);
  ModifiedDate = d.date;
  ModifiedTime = d.time;
}

// ---- modes ----

mode_t FileHeader::Mode() const {
  // The host byte decides how ExternalAttrs are read. Unix and macOS keep st_mode in the high 16
  // bits. FAT, NTFS and VFAT keep DOS bits, 0x10 for a directory and 0x01 for read-only, so attrs
  // 0x01 give S_IFREG | 0444. Other hosts give 0.
  mode_t mode = 0;
  switch (CreatorVersion >> 8) {
    case kHostUnix:
    case kHostMacOSX:
      mode = static_cast<mode_t>(ExternalAttrs >> 16);
      break;
    case kHostFAT:
    case kHostNTFS:
    case kHostVFAT:
      if (ExternalAttrs & 0x10) {
        mode = S_IFDIR | 0777;
      } else {
        mode = S_IFREG | ((ExternalAttrs & 0x01) ? 0444 : 0666);
      }
      break;
    default:
      break;
  }
  if (!Name.empty() && Name.back() == '/') mode = S_IFDIR | (mode & 07777);
  return mode;
}

void FileHeader::SetMode(mode_t mode) {
  // Marks the host as Unix while keeping the low version byte, and also sets the DOS bits: 0100644
  // becomes 0x81A40000, with no read-only bit because the owner may write.
  CreatorVersion = static_cast<uint16_t>((CreatorVersion & 0xFF) | (kHostUnix << 8));
  ExternalAttrs = static_cast<uint32_t>(mode & 0xFFFF) << 16;
  if (S_ISDIR(mode)) ExternalAttrs |= 0x10;
  if ((mode & S_IWUSR) == 0) ExternalAttrs |= 0x01;
}

FileInfoView FileHeader::FileInfo() const {
  FileInfoView v;
  // Strips trailing slashes, then keeps the last component: "a/b/" gives "b" and "/" gives ".".
  // Size prefers the 64-bit field and falls back to the 32-bit one when the 64-bit field is zero.
  std::string_view name = Name;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  v.Name = name.empty() ? "." : std::string(name);
  v.Size = UncompressedSize64 != 0 ? UncompressedSize64 : UncompressedSize;
  v.Mode = Mode();
  v.IsDir = S_ISDIR(v.Mode);
  v.ModTime = ModTime();
  return v;
}

void FileHeader::SetPassword(std::string_view password) {
  password_ = std::string(password);
  Flags |= kFlagEncrypted;
}

// ---- output ----

// The archive output: buffered, counting every byte handed to it.
struct Writer::Output {
  Sink sink;
  std::string buf;
  uint64_t count = 0;

  // count grows for buffered bytes too, so it equals the archive offset of the next byte handed
  // in; entry offsets and the central directory start are read from it.
  base::Status Write(std::string_view data) {
    count += data.size();
    // A piece the size of the buffer or more goes out as it is, after what
    // is buffered: no copy, and no buffer grown and freed for each piece.
    if (data.size() >= kBufferSize) {
      TL_RETURN_IF_ERROR(Flush());
      return sink(data);
    }
    buf.append(data);
    if (buf.size() >= kBufferSize) return Flush();
    return {};
  }
  base::Status Flush() {
    if (buf.empty()) return {};
    base::Status st = sink(buf);
    buf.clear();  // keeps its capacity for the next pieces
    return st;
  }
};

struct Writer::Entry {
  FileHeader header;
  uint64_t offset = 0;
};

// The stages of an entry, from the caller's side to the archive: CRC-32 and
// plain count, compressor, cipher (when encrypted), compressed count, output.
struct FileWriter::Impl {
  Writer::Output* out = nullptr;
  size_t index = 0;  // of the entry in the writer's list
  uint16_t mod_time = 0;
  uint32_t crc = 0;
  uint64_t uncompressed = 0;
  // Counts every byte sent to the archive for this entry, the 12-byte encryption header included,
  // so the compressed size covers that header.
  uint64_t compressed = 0;
  std::unique_ptr<internal::Compressor> comp;
  std::optional<ZipCrypto> cipher;
  bool header_written = false;
  bool closed = false;

  base::Status ToArchive(std::string_view data) {
    compressed += data.size();
    return out->Write(data);
  }

  // The encryption header: ten random bytes, then the low and high byte of
  // the entry's MS-DOS time; the high byte lets readers check the password.
  base::Status WriteEncryptionHeader() {
    header_written = true;
    std::string head = helper::GenerateRandomKey(kEncryptionHeaderSize - 2);
    head.push_back(static_cast<char>(mod_time & 0xFF));
    head.push_back(static_cast<char>(mod_time >> 8));
    return ToArchive(cipher->Encrypt(head));
  }

  base::Status Compressed(std::string_view data) {
    // This is where the compressor's output arrives. The encryption header is sent just before the
    // first encrypted byte, so it always comes ahead of the data under the same continuing cipher
    // state.
    if (!cipher) return ToArchive(data);
    if (!header_written) TL_RETURN_IF_ERROR(WriteEncryptionHeader());
    return ToArchive(cipher->Encrypt(data));
  }
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::~FileWriter() = default;

base::Status FileWriter::Write(std::string_view data) {
  if (impl_->closed) return base::Fail(ErrWriteClosedFile);
  // CRC-32 covers the plain bytes, before compression; the plain count only grows once the
  // compressor has accepted them.
  impl_->crc = static_cast<uint32_t>(
      crc32_z(impl_->crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  TL_RETURN_IF_ERROR(impl_->comp->Write(data));
  impl_->uncompressed += data.size();
  return {};
}

// ---- writer ----

Writer::Writer(Sink sink) : out_(std::make_unique<Output>()) { out_->sink = std::move(sink); }

Writer::Writer(std::string* out)
    : Writer(Sink([out](std::string_view data) -> base::Status {
        out->append(data);
        return {};
      })) {}

Writer::~Writer() = default;

base::Result<FileWriter*> Writer::Encrypt(std::string_view name, std::string_view password, int method) {
  return EncryptTime(name, password, method, Clock::now());
}

base::Result<FileWriter*> Writer::EncryptTime(std::string_view name, std::string_view password, int method,
                                              Clock::time_point modified) {
  // Encrypted entries get neither the UTF-8 flag nor the extended-time extra that CreateTime adds;
  // the method is checked later in CreateHeader.
  FileHeader h;
  h.Name = std::string(name);
  h.Method = kDeflate;
  h.SetModTime(modified);
  h.SetPassword(password);
  h.SetEncryptionMethod(method);
  return CreateHeader(std::move(h));
}

base::Result<FileWriter*> Writer::Create(std::string_view name) { return CreateTime(name, Clock::now()); }

base::Result<FileWriter*> Writer::CreateTime(std::string_view name, Clock::time_point modified) {
  FileHeader h;
  h.Name = std::string(name);
  h.Method = kDeflate;
  h.SetModTime(modified);
  Utf8Check utf8 = DetectUTF8(name);
  if (utf8.valid && utf8.require) h.Flags |= kFlagUTF8;
  // Extended-timestamp extra: tag, data length 5, flag 1 (modification time present), then the
  // time as Unix seconds truncated to 32 bits by the cast.
  h.Extra = Buf()
                .u16(kExtTimeExtraId)
                .u16(5)
                .u8(1)
                .u32(static_cast<uint32_t>(Clock::to_time_t(modified)))
                .str();
  return CreateHeader(std::move(h));
}

base::Result<FileWriter*> Writer::CreateHeader(FileHeader h) {
  if (closed_) return base::Fail("zip: entry added after close");
  // The open entry is finished first, so its descriptor lands before the new local header; this
  // happens even when the new header is then rejected below.
  if (open_ != nullptr) {
    FileWriter* w = open_;
    open_ = nullptr;
    TL_RETURN_IF_ERROR(CloseEntry(*w));
  }
  // Sizes and CRC are unknown until the data is written, so every entry is flagged for a trailing
  // data descriptor and its local header carries zeros in those fields.
  h.Flags |= kFlagDataDescriptor;
  // Keeps the host byte set by SetMode and states version 2.0; CloseEntry raises the reader
  // version to 4.5 when ZIP64 sizes are needed.
  h.CreatorVersion = static_cast<uint16_t>((h.CreatorVersion & 0xFF00) | kVersion20);
  h.ReaderVersion = kVersion20;
  if (!internal::KnownMethod(h.Method)) return base::Fail(ErrAlgorithm);
  if (h.password_ && h.encryption_ != kStandardEncryption) return base::Fail(ErrEncryptionMethod);
  // 16-bit length fields; the extra field keeps room for the ZIP64 extra.
  if (h.Name.size() > kMax16) return base::Fail("zip: name too long");
  if (h.Extra.size() + kZip64ExtraSize > kMax16) return base::Fail("zip: extra field too long");
  if (h.Comment.size() > kMax16) return base::Fail("zip: comment too long");

  auto impl = std::make_unique<FileWriter::Impl>();
  FileWriter::Impl* p = impl.get();
  p->out = out_.get();
  p->index = entries_.size();
  p->mod_time = h.ModifiedTime;
  if (h.password_) p->cipher.emplace(*h.password_);
  // The lambda holds the raw Impl pointer; the Impl lives in a FileWriter kept in writers_, which
  // nothing shown ever empties.
  p->comp = internal::NewCompressor(h.Method, [p](std::string_view data) { return p->Compressed(data); });

  uint64_t offset = out_->count;
  std::string local = Buf()
                          .u32(kLocalHeaderSig)
                          .u16(h.ReaderVersion)
                          .u16(h.Flags)
                          .u16(h.Method)
                          .u16(h.ModifiedTime)
                          .u16(h.ModifiedDate)
                          .u32(0)  // CRC-32 and sizes follow in the data descriptor
                          .u32(0)
                          .u32(0)
                          .u16(static_cast<uint16_t>(h.Name.size()))
                          .u16(static_cast<uint16_t>(h.Extra.size()))
                          .bytes(h.Name)
                          .bytes(h.Extra)
                          .str();
  entries_.push_back(Entry{std::move(h), offset});
  writers_.push_back(std::unique_ptr<FileWriter>(new FileWriter(std::move(impl))));
  open_ = writers_.back().get();
  TL_RETURN_IF_ERROR(out_->Write(local));
  return open_;
}

base::Status Writer::CloseEntry(FileWriter& w) {
  FileWriter::Impl& p = *w.impl_;
  if (p.closed) return base::Fail(ErrFileClosedTwice);
  p.closed = true;
  // Closing the compressor pushes the final deflate block through Compressed, so the cipher and
  // the counts include it before they are read below.
  TL_RETURN_IF_ERROR(p.comp->Close());
  p.comp.reset();
  // An encrypted entry always starts with its header, even when nothing at
  // all came out of the compressor.
  if (p.cipher && !p.header_written) TL_RETURN_IF_ERROR(p.WriteEncryptionHeader());

  FileHeader& h = entries_[p.index].header;
  h.CRC32 = p.crc;
  h.CompressedSize64 = p.compressed;
  h.UncompressedSize64 = p.uncompressed;
  // If either size reaches kMax32, the entry switches to ZIP64: both 32-bit fields hold kMax32,
  // the reader version becomes 4.5, and the descriptor carries 8-byte sizes, 24 bytes in all
  // instead of 16.
  bool zip64 = Needs64(h.CompressedSize64) || Needs64(h.UncompressedSize64);
  if (zip64) {
    h.CompressedSize = static_cast<uint32_t>(kMax32);
    h.UncompressedSize = static_cast<uint32_t>(kMax32);
    h.ReaderVersion = kVersion45;
  } else {
    h.CompressedSize = static_cast<uint32_t>(h.CompressedSize64);
    h.UncompressedSize = static_cast<uint32_t>(h.UncompressedSize64);
  }
  Buf desc;
  desc.u32(kDataDescriptorSig).u32(h.CRC32);
  if (zip64) {
    desc.u64(h.CompressedSize64).u64(h.UncompressedSize64);
  } else {
    desc.u32(h.CompressedSize).u32(h.UncompressedSize);
  }
  return out_->Write(desc.str());
}

base::Status Writer::Close() {
  // The open entry is closed before the double-close check, so only a second Close with nothing
  // open fails.
  if (open_ != nullptr) {
    FileWriter* w = open_;
    open_ = nullptr;
    TL_RETURN_IF_ERROR(CloseEntry(*w));
  }
  if (closed_) return base::Fail(ErrWriterClosedTwice);
  closed_ = true;

  uint64_t start = out_->count;
  for (Entry& e : entries_) {
    FileHeader& h = e.header;
    // The offset counts too: an entry whose sizes fit in 32 bits but which begins at kMax32 or
    // later still gets the extra, and then both size fields are set to kMax32 as well.
    bool zip64 = Needs64(h.CompressedSize64) || Needs64(h.UncompressedSize64) || Needs64(e.offset);
    uint32_t csize = h.CompressedSize, usize = h.UncompressedSize;
    std::string extra = h.Extra;
    if (zip64) {
      csize = usize = static_cast<uint32_t>(kMax32);
      extra += Buf()
                   .u16(kZip64ExtraId)
                   .u16(24)
                   .u64(h.UncompressedSize64)
                   .u64(h.CompressedSize64)
                   .u64(e.offset)
                   .str();
    }
    Buf b;
    b.u32(kCentralHeaderSig)
        .u16(h.CreatorVersion)
        .u16(h.ReaderVersion)
        .u16(h.Flags)
        .u16(h.Method)
        .u16(h.ModifiedTime)
        .u16(h.ModifiedDate)
        .u32(h.CRC32)
        .u32(csize)
        .u32(usize)
        .u16(static_cast<uint16_t>(h.Name.size()))
        .u16(static_cast<uint16_t>(extra.size()))
        .u16(static_cast<uint16_t>(h.Comment.size()))
        .u16(0)  // disk number start
        .u16(0)  // internal attributes
        .u32(h.ExternalAttrs)
        .u32(Clamp32(e.offset))
        .bytes(h.Name)
        .bytes(extra)
        .bytes(h.Comment);
    TL_RETURN_IF_ERROR(out_->Write(b.str()));
  }
  uint64_t end = out_->count;
  uint64_t records = entries_.size();
  uint64_t size = end - start;

  Buf tail;
  // A ZIP64 end record and locator are added when the entry count reaches kMax16 or when the
  // directory size or offset needs 64 bits; the classic record that follows then holds saturated
  // values.
  bool zip64 = records >= kMax16 || Needs64(size) || Needs64(start);
  if (zip64) {
    // 44 is the record's length after its size field: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8.
    tail.u32(kZip64EndSig)
        .u64(44)
        .u16(kVersion45)
        .u16(kVersion45)
        .u32(0)
        .u32(0)
        .u64(records)
        .u64(records)
        .u64(size)
        .u64(start);
    // Locator: disk 0, the offset of the ZIP64 end record (written right after the directory, at
    // end), and one disk in total.
    tail.u32(kZip64LocatorSig).u32(0).u64(end).u32(1);
    records = kMax16;
    size = kMax32;
    start = kMax32;
  }
  tail.u32(kEndSig)
      .u16(0)
      .u16(0)
      .u16(static_cast<uint16_t>(records))
      .u16(static_cast<uint16_t>(records))
      .u32(static_cast<uint32_t>(size))
      .u32(static_cast<uint32_t>(start))
      .u16(0);  // no archive comment
  TL_RETURN_IF_ERROR(out_->Write(tail.str()));
  return out_->Flush();
}

}  // namespace zip
