/*
 * Implements AES-GCM sealing and opening over OpenSSL's EVP interface, along with PKCS#7 padding,
 * random keys, UUIDs and SHA-1 hex digests. Encrypt and decrypt share NewGCM, which checks key and
 * nonce lengths and sets up a fresh context per call. They also share Update, which feeds one
 * buffer through that context. Random bytes come from getrandom in a loop that returns only once
 * the buffer is full or the process has been ended. No state is kept between calls.
 */
#include "pkg/helper/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "pkg/base/log.h"
#include "pkg/base/ossl.h"

namespace helper {
namespace {

// The key length alone picks the AES variant; any other length gives nullptr, which NewGCM turns
// into an error.
const EVP_CIPHER* GCMCipher(std::size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// Checks key and nonce and returns a context set up for one operation.
base::Result<base::EvpCipherCtxPtr> NewGCM(std::string_view key, std::string_view nonce, bool encrypt) {
  const EVP_CIPHER* cipher = GCMCipher(key.size());
  if (cipher == nullptr) {
    return base::Fail(fmt::format("aes: invalid key size {}", key.size()));
  }
  if (nonce.size() != kGCMNonceSize) {
    return base::Fail(fmt::format("cipher: nonce must be {} bytes long, got {}", kGCMNonceSize, nonce.size()));
  }
  base::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // The cipher is bound first, the IV length set next, and the key and IV supplied last, because
  // OpenSSL needs the nonce length before it takes the nonce.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGCMNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k, iv, encrypt ? 1 : 0) != 1) {
    return base::Fail("cipher: gcm set-up failed: " + base::OpensslErrorText());
  }
  return ctx;
}

// Runs the cipher over in, appending to out. OpenSSL lengths are int.
bool Update(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  // The margin below INT32_MAX keeps the int cast of the size and OpenSSL's output length in
  // range; a larger input returns false.
  if (in.size() > static_cast<std::size_t>(INT32_MAX - 64)) return false;
  // Appends at out's current end: out is grown by in.size(), then trimmed to the length OpenSSL
  // reports.
  std::size_t base = out.size();
  out.resize(base + in.size());
  int len = 0;
  if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + base), &len,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    return false;
  }
  out.resize(base + static_cast<std::size_t>(len));
  return true;
}

void FillRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      // An interrupted call is retried; any other failure ends the process through Fatal.
      if (errno == EINTR) continue;
      base::log::Fatal("random source failed: {}", std::strerror(errno));
    }
    // getrandom may return fewer bytes than asked for, so the pointer and count advance and the
    // loop asks for the rest.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

std::string AES256Padding(std::string_view data, std::size_t n) {
  if (n == 0 || n > 255) throw std::invalid_argument("AES256Padding: block size must be 1 to 255");
  // With n=16, 20 bytes of data give p=12, and 16 bytes give p=16, a whole extra block.
  std::size_t p = n - data.size() % n;
  std::string out(data);
  out.append(p, static_cast<char>(p));
  return out;
}

base::Result<std::string> AESGCMEncrypt(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  TL_ASSIGN_OR_RETURN(auto ctx, NewGCM(key, nonce, true));
  std::string out;
  out.reserve(plaintext.size() + kGCMTagSize);
  int len = 0;
  // GCM is a stream mode, so the final step writes at most a small tail; 32 bytes is enough room.
  unsigned char tail[32];
  if (!Update(ctx.get(), plaintext, out) || EVP_EncryptFinal_ex(ctx.get(), tail, &len) != 1) {
    return base::Fail("cipher: gcm seal failed: " + base::OpensslErrorText());
  }
  out.append(reinterpret_cast<char*>(tail), static_cast<std::size_t>(len));
  unsigned char tag[kGCMTagSize];
  // The tag can only be read after the final step has run.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize, tag) != 1) {
    return base::Fail("cipher: gcm seal failed: " + base::OpensslErrorText());
  }
  out.append(reinterpret_cast<char*>(tag), kGCMTagSize);
  return out;
}

base::Result<std::string> AESGCMDecrypt(std::string_view key, std::string_view nonce, std::string_view sealed) {
  TL_ASSIGN_OR_RETURN(auto ctx, NewGCM(key, nonce, false));
  // Input shorter than a tag cannot be authenticated and gets the same error as a bad tag.
  if (sealed.size() < kGCMTagSize) return base::Fail(ErrMessageAuthentication);
  std::string_view body = sealed.substr(0, sealed.size() - kGCMTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string out;
  // The expected tag must be set before DecryptFinal, which is where it is checked.
  if (!Update(ctx.get(), body, out) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag.data()) != 1) {
    return base::Fail("cipher: gcm open failed: " + base::OpensslErrorText());
  }
  unsigned char tail[32];
  int len = 0;
  // Final fails on a tag mismatch. The decrypted bytes already in out are wiped, and the OpenSSL
  // error queue is emptied so it does not show up in later error text.
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) {
    base::OpensslErrorText();  // clears the queue
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(ErrMessageAuthentication);
  }
  out.append(reinterpret_cast<char*>(tail), static_cast<std::size_t>(len));
  return out;
}

std::string GenerateRandomKey(std::size_t n) {
  std::string out(n, '\0');
  FillRandom(out.data(), n);
  return out;
}

std::string UUID() {
  unsigned char b[16];
  FillRandom(b, sizeof b);
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, the RFC
  // 4122 variant.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kLowerHex[b[i] >> 4]);
    out.push_back(kLowerHex[b[i] & 0x0f]);
  }
  return out;
}

std::string HashString(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    // Only a broken OpenSSL installation gets here.
    base::log::Panic("sha1 failed: {}", base::OpensslErrorText());
  }
  std::string out;
  out.reserve(2 * len);
  // Each byte becomes two upper-case digits, high nibble first, so 0x3a gives "3A".
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kUpperHex[md[i] >> 4]);
    out.push_back(kUpperHex[md[i] & 0x0f]);
  }
  return out;
}

}  // namespace helper
