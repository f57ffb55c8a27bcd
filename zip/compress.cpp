/*
 * Implements the store and deflate compressors behind NewCompressor. Store hands bytes straight to
 * its output. Deflate borrows a Deflater from a process-wide pool, feeds it through zlib in 32 KiB
 * output chunks, and returns it to the pool on Close or destruction; the next Get resets it for a
 * new output function.
 */
#include "zip/compress.h"

#include <zlib.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zip/zip.h"

namespace zip::internal {
namespace {

constexpr int kDeflateLevel = 5;
constexpr size_t kChunk = 32 * 1024;

// One raw deflate stream. Writes and close are serialised by its own lock;
// a write after close fails, a second close does nothing.
class Deflater {
 public:
  Deflater() {
    // Negative window bits ask zlib for a raw stream with no zlib header or trailer; a failed
    // setup is reported as an allocation failure.
    if (deflateInit2(&zs_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Starts a new stream writing to out.
  void Reset(Emit out) {
    std::lock_guard lock(mu_);
    deflateReset(&zs_);
    out_ = std::move(out);
    closed_ = false;
  }

  base::Status Write(std::string_view data) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrWriteAfterClose);
    return Run(data, Z_NO_FLUSH);
  }

  base::Status Close() {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    base::Status st = Run({}, Z_FINISH);
    // Dropping the output function means a stream resting in the pool keeps nothing of the entry
    // it served.
    out_ = nullptr;
    return st;
  }

 private:
  base::Status Run(std::string_view data, int flush) {
    // zlib takes a non-const input pointer but only reads through it.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    unsigned char buf[kChunk];
    for (;;) {
      zs_.next_out = buf;
      zs_.avail_out = sizeof buf;
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return base::Fail("zip: deflate failed");
      size_t have = sizeof buf - zs_.avail_out;
      if (have > 0) TL_RETURN_IF_ERROR(out_(std::string_view(reinterpret_cast<char*>(buf), have)));
      // With Z_FINISH the loop ends at Z_STREAM_END. Otherwise it ends once all input is consumed
      // and the last call left room in the buffer, which means zlib had nothing more pending to
      // emit.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) return {};
    }
  }

  std::mutex mu_;
  z_stream zs_{};
  Emit out_;
  bool closed_ = false;
};

class DeflaterPool {
 public:
  std::unique_ptr<Deflater> Get(Emit out) {
    std::unique_ptr<Deflater> d;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        d = std::move(free_.back());
        free_.pop_back();
      }
    }
    // A new Deflater is built outside the lock when the pool is empty; Put never limits how many
    // streams the pool keeps.
    if (!d) d = std::make_unique<Deflater>();
    d->Reset(std::move(out));
    return d;
  }
  void Put(std::unique_ptr<Deflater> d) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(d));
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Deflater>> free_;
};

DeflaterPool& Pool() {
  // Leaking the pool means a compressor destroyed during static destruction still has a pool to
  // give its stream back to.
  static DeflaterPool* pool = new DeflaterPool();  // never destroyed: used until exit
  return *pool;
}

class StoreCompressor : public Compressor {
 public:
  explicit StoreCompressor(Emit out) : out_(std::move(out)) {}
  base::Status Write(std::string_view data) override { return out_(data); }
  base::Status Close() override { return {}; }

 private:
  Emit out_;
};

class DeflateCompressor : public Compressor {
 public:
  explicit DeflateCompressor(Emit out) : d_(Pool().Get(std::move(out))) {}
  ~DeflateCompressor() override { GiveBack(); }
  base::Status Write(std::string_view data) override {
    // After Close has given the stream back, d_ is null, so a later Write fails and a later Close
    // returns success without doing anything.
    if (!d_) return base::Fail(ErrWriteAfterClose);
    return d_->Write(data);
  }
  base::Status Close() override {
    if (!d_) return {};
    base::Status st = d_->Close();
    GiveBack();
    return st;
  }

 private:
  void GiveBack() {
    if (d_) Pool().Put(std::move(d_));
  }
  std::unique_ptr<Deflater> d_;
};

}  // namespace

bool KnownMethod(uint16_t method) { return method == kStore || method == kDeflate; }

std::unique_ptr<Compressor> NewCompressor(uint16_t method, Emit out) {
  switch (method) {
    case kStore:
      return std::make_unique<StoreCompressor>(std::move(out));
    case kDeflate:
      return std::make_unique<DeflateCompressor>(std::move(out));
    default:
      return nullptr;
  }
}

size_t PooledDeflaters() { return Pool().Size(); }

}  // namespace zip::internal
