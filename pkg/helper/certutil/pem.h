// PEM text blocks and standard base64.
//
// A block is
//
//   -----BEGIN TYPE-----
//   Name: value            (optional header lines, then one empty line)
//   <base64 of the bytes in lines of 64 characters>
//   -----END TYPE-----
//
// Decode finds the first block anywhere in a text and returns it with the
// text that follows its END line, so callers read block after block. Lines may
// end in "\n" or "\r\n"; blanks and tabs inside the base64 are skipped. A
// candidate that is not a complete, well-formed block is passed over and the
// search goes on after its BEGIN line.
//
// Encode always writes the canonical layout: "\n" line ends (the last line
// included), "Proc-Type" as the first header, the others sorted by name,
// base64 lines of 64 characters. Stored key fingerprints are hashes of this
// layout, so it must never change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace certutil::pem {

struct Block {
  std::string type;                            // "CERTIFICATE", "RSA PRIVATE KEY" ...
  std::map<std::string, std::string> headers;  // a repeated name keeps its last value
  std::string bytes;                           // the decoded content (DER)
};

struct Decoded {
  Block block;
  std::string_view rest;  // the input after the block's END line
};

// The first block of data, or nullopt when data holds none (rest is then all
// of data, as far as callers are concerned).
std::optional<Decoded> Decode(std::string_view data);

// Every block of data in text order; text outside blocks is ignored.
std::vector<Block> DecodeAll(std::string_view data);

// The block as PEM text. Fails when a header name contains ':' or a header
// name or value contains a line break; such a block cannot be read back.
base::Result<std::string> Encode(const Block& block);

// As Encode, but the empty text for a block Encode refuses.
std::string EncodeToMemory(const Block& block);

// Standard base64 (RFC 4648 alphabet with "=" padding), no line breaks.
std::string Base64Encode(std::string_view data);

// Decodes standard base64 with padding. "\r" and "\n" are skipped anywhere;
// every other byte outside the alphabet, missing or misplaced padding and
// data after the padding are errors.
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace certutil::pem
