// A zip archive writer (PKWARE APPNOTE format), writing only.
//
// Entries are added one after the other; adding the next entry or closing the
// Writer closes the open one. Every entry carries its sizes and CRC-32 in a
// data descriptor after its data (flag bit 3), so the output is written
// strictly forwards and may be any byte sink. Sizes and offsets beyond 32
// bits get the ZIP64 records.
//
// One writer makes both kinds of archive the server hands out:
//
//   encrypted  Encrypt / EncryptTime: deflated and encrypted with the
//              traditional PKWARE cipher (ZipCrypto), no extra field, the
//              name's bytes unchanged and the UTF-8 flag never set.
//   plain      Create / CreateTime: deflated, the modification time also in
//              an extended-timestamp extra field, the UTF-8 flag set when the
//              name needs it.
//
//   std::string archive;
//   zip::Writer w(&archive);
//   auto f = w.Encrypt("readme.txt", password, zip::kStandardEncryption);
//   if (!f) return f.error();
//   TL_RETURN_IF_ERROR((*f)->Write(data));
//   TL_RETURN_IF_ERROR(w.Close());   // archive is complete now
//
// A Writer and its entries are used by one thread at a time. The deflate
// compressors behind them come from a process-wide pool that is safe for use
// by many threads. A failed entry leaves the archive unusable: discard it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "pkg/base/result.h"

namespace zip {

// Compression methods.
inline constexpr uint16_t kStore = 0;
inline constexpr uint16_t kDeflate = 8;

// Encryption methods; traditional PKWARE encryption is the only one offered.
inline constexpr int kStandardEncryption = 1;

inline const base::Error ErrAlgorithm = base::Error::Sentinel("zip: unsupported compression algorithm");
inline const base::Error ErrWriteClosedFile = base::Error::Sentinel("zip: write to closed file");
inline const base::Error ErrFileClosedTwice = base::Error::Sentinel("zip: file closed twice");
inline const base::Error ErrWriterClosedTwice = base::Error::Sentinel("zip: writer closed twice");
inline const base::Error ErrEncryptionMethod = base::Error::Sentinel("zip: unsupported encryption method");
inline const base::Error ErrWriteAfterClose = base::Error::Sentinel("Write after Close");

// The 32-bit marker value that sends readers to the ZIP64 records.
inline constexpr uint64_t kMax32 = 0xFFFFFFFF;
inline constexpr uint64_t kMax16 = 0xFFFF;

// What FileInfo presents of a header.
struct FileInfoView {
  std::string Name;   // base name: last element after trailing "/" are removed, "." when empty
  uint64_t Size = 0;
  bool IsDir = false;
  std::chrono::system_clock::time_point ModTime;
  mode_t Mode = 0;    // file type and permission bits as in struct stat
};

// One entry. The writer fills the versions, sizes and CRC-32 itself; a
// caller of CreateHeader sets Name, Method, the time fields and, if wanted,
// Extra, Flags and ExternalAttrs.
struct FileHeader {
  std::string Name;             // path inside the archive, "/" between folders
  uint16_t CreatorVersion = 0;  // version made by: host in the high byte
  uint16_t ReaderVersion = 0;   // version needed to extract
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint16_t ModifiedTime = 0;    // MS-DOS time
  uint16_t ModifiedDate = 0;    // MS-DOS date
  uint32_t CRC32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint64_t CompressedSize64 = 0;
  uint64_t UncompressedSize64 = 0;
  std::string Extra;
  uint32_t ExternalAttrs = 0;
  std::string Comment;

  // The MS-DOS fields as a time in UTC (they carry no zone).
  std::chrono::system_clock::time_point ModTime() const;
  // Sets the MS-DOS fields from the local wall-clock time at t.
  void SetModTime(std::chrono::system_clock::time_point t);

  // The Unix mode (type and permission bits) the header describes, from the
  // Unix attributes for Unix and macOS creators, from the MS-DOS attributes
  // for MS-DOS, NTFS and VFAT creators; a name ending in "/" is a directory.
  mode_t Mode() const;
  // Marks the creator as Unix and stores mode in the upper 16 bits of
  // ExternalAttrs, with the MS-DOS directory and read-only bits below.
  void SetMode(mode_t mode);
  FileInfoView FileInfo() const;

  bool IsEncrypted() const { return (Flags & 0x1) != 0; }
  // Sets the password (and flag bit 0): the entry is encrypted.
  void SetPassword(std::string_view password);
  void SetEncryptionMethod(int method) { encryption_ = method; }

 private:
  friend class Writer;
  std::optional<std::string> password_;
  int encryption_ = 0;
};

// MS-DOS date and time of the wall-clock time at t in the local zone.
struct DosTime {
  uint16_t date = 0;
  uint16_t time = 0;
};
DosTime ToDosTime(std::chrono::system_clock::time_point t);

// A piece of an entry name made from outside text, such as a certificate's
// common name: "/", "\", control characters and each ".." become "_" or
// "__", so the piece can neither add a folder nor leave one.
std::string SafeNamePart(std::string_view text);

class Writer;

// The writer of the open entry. It stays valid as long as its Writer; once
// the entry is closed every Write fails with ErrWriteClosedFile.
class FileWriter {
 public:
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Adds data to the entry: the whole of it, or an error.
  base::Status Write(std::string_view data);

 private:
  friend class Writer;
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Writer {
 public:
  // Receives the archive's bytes in order; an error it returns is passed up
  // unchanged by the operation that wrote.
  using Sink = std::function<base::Status(std::string_view)>;

  // Writes through a buffer into sink; Close flushes the buffer.
  explicit Writer(Sink sink);
  // Appends the archive to *out, which must outlive the Writer.
  explicit Writer(std::string* out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // An encrypted deflated entry with the current local time.
  base::Result<FileWriter*> Encrypt(std::string_view name, std::string_view password, int method);
  // The same with the given modification time (stored as local wall clock).
  base::Result<FileWriter*> EncryptTime(std::string_view name, std::string_view password, int method,
                                        std::chrono::system_clock::time_point modified);

  // A plain deflated entry with the current local time.
  base::Result<FileWriter*> Create(std::string_view name);
  // The same with the given modification time, stored as local wall clock in
  // the MS-DOS fields and as Unix seconds in an extended-timestamp extra field
  // (id 0x5455, flags 1). The UTF-8 flag (bit 11) is set when the name is
  // valid UTF-8 and holds a byte below 0x20, above 0x7D or a backslash.
  base::Result<FileWriter*> CreateTime(std::string_view name, std::chrono::system_clock::time_point modified);

  // Begins an entry from a header: closes the open entry (its error is
  // returned), fails with ErrAlgorithm for a method other than kStore and
  // kDeflate and with ErrEncryptionMethod for a password with a method other
  // than kStandardEncryption, and for a name or comment over 65535 bytes, an
  // extra field over 65507 (room is kept for the ZIP64 extra) or a Writer
  // already closed; on failure no entry is added. Sets flag bit 3,
  // the creator's version to 2.0 (its host byte kept) and ReaderVersion to 20,
  // then writes the local header.
  base::Result<FileWriter*> CreateHeader(FileHeader header);

  // Closes the open entry and writes the central directory and end records,
  // then flushes. A second Close fails with ErrWriterClosedTwice.
  base::Status Close();

 private:
  friend class FileWriter;
  struct Output;
  struct Entry;
  base::Status CloseEntry(FileWriter& w);

  std::unique_ptr<Output> out_;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<FileWriter>> writers_;
  FileWriter* open_ = nullptr;
  bool closed_ = false;
};

}  // namespace zip
