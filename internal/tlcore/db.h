// Which keystore file is open: start-up, opening another file, reset with a
// backup copy, and the bytes of the open file.
//
// Every opening runs one sequence: open the file (the storage layer keeps the
// previous keystore open when that fails), forget the master key and the
// recovery window of the previous keystore, seed the built-in ACME
// configurations, run the repair hook, migrate, rebuild the CA brand store
// over this keystore's CA certificates, and record the file in the recent
// list. Only the opening itself and the recent-list write can fail it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "pkg/base/result.h"
#include "pkg/base/times.h"

namespace tlcore {

inline constexpr char kDefaultDBFile[] = "tessellock.tldb";

// Start-up over the data folder: opens the local configuration database
// (its failure is returned), sets the message language from it, then opens
// the master keystore of the recent list when its file exists, else the
// default keystore in the data folder (created, with the folder, when
// missing) as master. A recorded master file that is missing, or that
// cannot be opened as a keystore, sets LastInitDBError.
base::Status InitDB(const std::string& data_dir);

// Opens the keystore at path and makes it the open one; with master set it
// becomes the master keystore of the recent list. On failure to open, the
// previous keystore stays open and nothing else happens. The recent list's
// error is returned although the keystore is then already open.
base::Status OpenDB(const std::string& path, bool master);

// The whole content of the open keystore file.
base::Result<std::string> GetCurrentDBFile();

// Copies the open keystore into backup_dir (BackupFileName; a numbered name
// when that exists already, never overwriting; mode 0600), deletes it and
// opens a new empty keystore at its path as master. Fails without change
// when the copy cannot be made; when the file cannot be deleted the keystore
// is opened again and the error returned.
base::Status ResetDB(const std::string& backup_dir);

// backup_dir + "/tessellock_backup_" + the local time of t as twelve digits
// (year, month, day, hour, minute) + ".tldb".
std::string BackupFileName(const std::string& backup_dir, const base::Time& t);

// The language of the local configuration row; "zh" when it is empty or
// the row cannot be read.
std::string GetChoosedLanguage();

// Empty, or the localised notice that start-up found the recorded master
// keystore missing and opened the default one.
std::string LastInitDBError();

// A reader-writer lock in which a waiting writer goes before readers that
// come after it, so a keystore switch never waits behind a stream of logins.
// Usable with std::unique_lock and std::shared_lock.
class KeystoreMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

// A number that changes whenever another keystore becomes the open one
// (opening a file, a reset). Work queued for one keystore compares it, under
// a shared KeystoreLock(), before it touches the keystore, so that it is
// dropped rather than applied to another keystore.
uint64_t KeystoreGeneration();

// Held exclusively while the open keystore changes (opening, reset) and
// shared by operations that tie state of the core to the open keystore (the
// master key and recovery window), so neither ever sees a switch half-way.
KeystoreMutex& KeystoreLock();

}  // namespace tlcore
