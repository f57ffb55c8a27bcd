/*
 * Sorts the PEM blocks of a text, in text order, into the lists of MutiPEMParseResult by block
 * type. The Len counters go up before any parsing, so they count every block met, including those
 * that fail or are dropped. Failed certificates and keys, encrypted keys and unknown blocks are
 * kept as text written again by pem::EncodeToMemory, not as slices of the input.
 */
#include "pkg/helper/certutil/multipem.h"

#include <cstdio>

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/pem.h"

namespace certutil {
namespace {

// One write per message, so that lines of concurrent calls do not mix.
void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

MutiPEMParseResult ParseMutiCertPEM(std::string_view text) {
  MutiPEMParseResult result;
  for (pem::Block& block : pem::DecodeAll(text)) {
    const std::string& type = block.type;
    if (type == "CERTIFICATE") {
      ++result.Certs.Len;
      auto cert = ParseCertificate(block.bytes);
      if (cert) {
        result.Certs.Success.push_back(std::move(*cert));
      } else {
        std::string pem_text = pem::EncodeToMemory(block);
        WriteStdout(fmt::format("PEM Decode Failed: {}\n{}", cert.error().message(), pem_text));
        result.Certs.Failed.push_back(std::move(pem_text));
      }
      continue;
    }
    if (type == "PRIVATE KEY" || type == "EC PRIVATE KEY" || type == "RSA PRIVATE KEY" ||
        type == "ENCRYPTED PRIVATE KEY") {
      ++result.Keys.Len;
      // Encryption is checked before parsing and no password is tried, so such a block is only
      // kept as text.
      if (IsEncryptedPEMBlock(block) || type == "ENCRYPTED PRIVATE KEY") {
        result.Keys.Encrypted.push_back(pem::EncodeToMemory(block));
        continue;
      }
      auto key = ParsePrivateKey(block.bytes);
      if (!key) {
        // Unlike the certificate path, only a fixed line is written here and never the block
        // itself.
        WriteStdout("Key Decode Failed: \n");
        result.Keys.Failed.push_back(pem::EncodeToMemory(block));
        continue;
      }
      auto record = ParsePrivateKeyi(*key);
      // A key that reads but is refused here counts in Keys.Len and in no list.
      if (!record) {
        base::log::Error("ParseMutiCertPEM.ParsePrivateKeyi: {}", record.error().message());
        continue;
      }
      result.Keys.Success.push_back(std::move(*record));
      continue;
    }
    result.Unknown.push_back(pem::EncodeToMemory(block));
  }
  return result;
}

}  // namespace certutil
