#include "internal/tlcore/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "codes/codes.h"
#include "config/config.h"
#include "internal/tlcore/acme_conf.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/fix.h"
#include "internal/tlcore/tlchain.h"
#include "model/db.h"
#include "model/local_config.h"
#include "model/migrate.h"
#include "pkg/base/log.h"
#include "utils/ubrand/ubrand.h"

namespace tlcore {
namespace {

std::atomic<uint64_t> keystore_generation{0};

std::mutex init_error_mu;
std::string init_error;

void SetLastInitDBError(std::string text) {
  std::lock_guard lock(init_error_mu);
  init_error = std::move(text);
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail(fmt::format("read {}: failed", path));
  return out;
}

// The bytes of the open keystore, read while no statement can change it.
base::Result<std::string> ReadOpenKeystore() {
  return model::WithKeystore(
      [](model::Conn&) -> base::Result<std::string> { return ReadWholeFile(model::CurrentDBPath()); });
}

// Writes data to a new file with mode 0600; false, writing nothing, when a
// file of that name exists.
base::Result<bool> WriteNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(fmt::format("write {}: {}", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(path.c_str());
    return base::Fail(fmt::format("write {}: {}", path, err));
  }
  return true;
}

// Writes the backup under BackupFileName, or under the first free numbered
// variant of it ("..._1.tldb", "..._2.tldb", ...) when that name is taken.
base::Result<std::string> WriteBackup(const std::string& dir, std::string_view data) {
  const std::string first = BackupFileName(dir, base::Time::Now());
  const std::string stem = first.substr(0, first.size() - std::strlen(".tldb"));
  constexpr int kMaxNumbered = 1000;
  for (int i = 0; i <= kMaxNumbered; ++i) {
    std::string name = i == 0 ? first : fmt::format("{}_{}.tldb", stem, i);
    TL_ASSIGN_OR_RETURN(bool written, WriteNewFile(name, data));
    if (written) return name;
  }
  return base::Fail(fmt::format("backup {}: no free file name", first));
}

// The opening sequence; the caller holds KeystoreLock() exclusively.
base::Status OpenLocked(const std::string& path, bool master) {
  TL_RETURN_IF_ERROR(model::OpenDB(path));
  keystore_generation.fetch_add(1);
  DropSecrets();
  if (auto s = InitAcmeConfig(); !s) base::log::Warning("tlcore: init acme config: {}", s.error().message());
  (void)FixCertAddCertUsage();
  if (auto s = model::MigrateDB(); !s) base::log::Warning("tlcore: migrate db: {}", s.error().message());
  if (auto s = ubrand::Init(ubrand::InitOptions{
          .Storage = ChainStorage(), .PlatformMap = std::nullopt, .RebuildDelay = config::BrandRebuildDelay()});
      !s) {
    base::log::Warning("tlcore: init ca brands: {}", s.error().message());
  }
  return model::SaveRecentDB(path, master);
}

}  // namespace

void KeystoreMutex::lock() {
  std::unique_lock l(mu_);
  ++writers_waiting_;
  cv_.wait(l, [this] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void KeystoreMutex::unlock() {
  std::lock_guard l(mu_);
  writer_ = false;
  cv_.notify_all();
}

void KeystoreMutex::lock_shared() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void KeystoreMutex::unlock_shared() {
  std::lock_guard l(mu_);
  if (--readers_ == 0) cv_.notify_all();
}

uint64_t KeystoreGeneration() { return keystore_generation.load(); }

KeystoreMutex& KeystoreLock() {
  static KeystoreMutex mu;
  return mu;
}

std::string LastInitDBError() {
  std::lock_guard lock(init_error_mu);
  return init_error;
}

std::string GetChoosedLanguage() {
  auto row = model::GetLocalConfig();
  if (!row || row->language.empty()) return "zh";
  return row->language;
}

base::Status InitDB(const std::string& data_dir) {
  TL_RETURN_IF_ERROR(model::InitCacheDB(data_dir));
  codes::SetLanguage(GetChoosedLanguage());

  if (auto master = model::GetMasterDB(); master && !master->path.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(master->path, ec)) {
      auto opened = OpenDB(master->path, false);
      if (opened) return opened;
      // A master file that cannot be opened (not a keystore, not a regular
      // file) leaves the default keystore to open, as a missing one does.
      base::log::Error("tlcore: open master keystore: {}", opened.error().message());
    }
    SetLastInitDBError(codes::Message("主密钥库{{.DBName}}不存在，已切换为默认密钥库，请检查！")
                           .TrW({{"DBName", master->path}}));
  }

  if (auto slash = data_dir.rfind('/'); slash != std::string::npos) {
    (void)config::MakePrivateDirs(data_dir.substr(0, slash + 1));
  }
  const std::string path = (std::filesystem::path(data_dir) / kDefaultDBFile).lexically_normal().string();
  return OpenDB(path, true);
}

base::Status OpenDB(const std::string& path, bool master) {
  std::unique_lock lock(KeystoreLock());
  return OpenLocked(path, master);
}

base::Result<std::string> GetCurrentDBFile() { return ReadOpenKeystore(); }

std::string BackupFileName(const std::string& backup_dir, const base::Time& t) {
  std::string digits;
  for (char c : base::FormatDisplay(t).substr(0, 16)) {  // "2024-03-05 14:07"
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return backup_dir + "/tessellock_backup_" + digits + ".tldb";
}

base::Status ResetDB(const std::string& backup_dir) {
  std::unique_lock lock(KeystoreLock());
  TL_ASSIGN_OR_RETURN(std::string data, ReadOpenKeystore());
  TL_ASSIGN_OR_RETURN(std::string backup, WriteBackup(backup_dir, data));
  base::log::Info("tlcore: keystore backed up to {}", backup);

  const std::string path = model::CurrentDBPath();
  if (auto removed = model::RemoveDB(); !removed) {
    // The connection may already be closed: open the untouched file again.
    if (auto reopened = model::OpenDB(path); !reopened) {
      base::log::Error("tlcore: reopen {} after failed reset: {}", path, reopened.error().message());
    }
    return removed;
  }
  DropSecrets();
  return OpenLocked(path, true);
}

}  // namespace tlcore
