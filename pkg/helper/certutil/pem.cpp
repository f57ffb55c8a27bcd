/*
 * Reads and writes PEM blocks with its own base64 codec. Decode looks for a line that starts with
 * "-----BEGIN " and reads the type, the optional headers and the body up to the matching END line,
 * then decodes the body with Base64Decode. A candidate that fails is passed over, and the search
 * resumes at the next line. Encode writes the layout Decode reads, and the decoder's table is
 * built from the encoder's alphabet.
 */
#include "pkg/helper/certutil/pem.h"

#include <array>
#include <cstdint>

namespace certutil::pem {
namespace {

// Both markers start with a line break, so they match only at the start of a line; the start of
// the text and a resumed search are tested with substr(1).
constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the empty view when s holds only chars.
std::string_view TrimRight(std::string_view s, std::string_view chars) {
  size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return TrimRight(s.substr(start), kSpace);
}

// Splits off the first line: the line without its "\n" or "\r\n" and with
// trailing blanks and tabs removed, and the text after the line end.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  // Without a line break, all of data is the line and the rest is empty.
  size_t i = data.find('\n');
  size_t next;
  if (i == std::string_view::npos) {
    i = data.size();
    next = i;
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {TrimRight(data.substr(0, i), " \t"), data.substr(next)};
}

// Line breaks are kept here because Base64Decode skips them.
std::string RemoveSpacesAndTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

// Every byte outside the alphabet maps to -1. Lookups cast to uint8_t, so bytes above 0x7F index
// the table instead of going negative.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

void WriteHeader(std::string& out, const std::string& name, const std::string& value) {
  out += name;
  out += ": ";
  out += value;
  out += '\n';
}

}  // namespace

// Each 3 bytes become 4 characters, and a tail of one or two bytes is padded. "M" (0x4D) gives v =
// 0x4D0000, sextets 19 and 16, so "TQ==".
std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = data.size() - i;
  if (left > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Collects 6 bits per character and writes 3 bytes per quantum of 4; at "=", the leftover sextets
// give the last bytes. For "TQ==": acc = 19<<6|16 = 1232, and acc >> 4 = 77, which is "M".
base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in the current quantum
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int8_t v = kDecodeTable[static_cast<uint8_t>(c)];
    // For Decode, offsets count in the body after blanks and tabs are removed.
    if (v < 0) return base::Fail("illegal base64 data at input byte " + std::to_string(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  // Leftover sextets without padding are an error, so unpadded base64 is refused.
  if (i == text.size()) {
    if (have != 0) return base::Fail("illegal base64 data at input byte " + std::to_string(text.size()));
    return out;
  }
  // Padding: "==" after two sextets, "=" after three, then only line breaks.
  size_t pad_at = i;
  int pads_needed = have == 2 ? 2 : have == 3 ? 1 : 0;
  // "=" after zero or one sextet of a quantum cannot end valid data.
  if (pads_needed == 0) return base::Fail("illegal base64 data at input byte " + std::to_string(pad_at));
  int pads = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' || pads == pads_needed) return base::Fail("illegal base64 data at input byte " + std::to_string(i));
    ++pads;
  }
  if (pads != pads_needed) return base::Fail("illegal base64 data at input byte " + std::to_string(text.size()));
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

std::optional<Decoded> Decode(std::string_view data) {
  std::string_view rest = data;
  // The first "\n-----END " at or after offset end_from of data is at end_at
  // (npos: none). A later candidate that starts before end_at finds the same
  // line, so the search stays linear on text with many BEGIN lines.
  size_t end_from = std::string_view::npos;
  size_t end_at = std::string_view::npos;
  // Gives the END offset relative to r. It searches again only when r starts before the cached
  // start or past the cached END.
  auto find_end = [&](std::string_view r) {
    size_t from = static_cast<size_t>(r.data() - data.data());
    if (end_from == std::string_view::npos || from < end_from || (end_at != std::string_view::npos && end_at < from)) {
      size_t i = r.find(kEnd);
      end_from = from;
      end_at = i == std::string_view::npos ? i : from + i;
    }
    return end_at == std::string_view::npos ? end_at : end_at - from;
  };
  while (true) {
    // After a passed-over candidate, rest starts at a line start, so a BEGIN line here has no line
    // break before it.
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }

    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    // rest is already past this line, so a bad type line only moves the search on.
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    Block block;
    block.type = std::string(type_line);

    // Header lines "Name: value" until the first line without a colon.
    bool truncated = false;
    // The line that ends the headers, whether the empty separator or the first base64 line, stays
    // in rest as part of the body.
    while (true) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = GetLine(rest);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers[std::string(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
      rest = next;
    }
    // Text that ends inside the headers ends the whole search, because nothing follows.
    if (truncated) return std::nullopt;

    size_t end_index;
    size_t end_trailer_index;
    // Without headers the END line may follow at once, with no line break
    // before it (an empty block).
    if (block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kEnd.size() - 1;
    } else {
      end_index = find_end(rest);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kEnd.size();
    }

    // The END line repeats the type, then five dashes, then only blanks.
    std::string_view end_trailer = rest.substr(end_trailer_index);
    // For "CERTIFICATE", the trailer must be exactly "CERTIFICATE-----" (16 characters), followed
    // on its line only by blanks or tabs, which GetLine trims.
    size_t trailer_len = type_line.size() + kDashes.size();
    if (end_trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = end_trailer.substr(trailer_len);
    end_trailer = end_trailer.substr(0, trailer_len);
    if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kDashes)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    auto bytes = Base64Decode(RemoveSpacesAndTabs(rest.substr(0, end_index)));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);

    // The -1 covers an END line matched without its leading line break.
    std::string_view after_end = rest.substr(end_index + kEnd.size() - 1);
    // GetLine drops the rest of the END line, so the returned rest starts at the next line.
    return Decoded{std::move(block), GetLine(after_end).second};
  }
}

// Each Decode starts where the previous block ended, and the first nullopt ends the list.
std::vector<Block> DecodeAll(std::string_view data) {
  std::vector<Block> blocks;
  while (auto decoded = Decode(data)) {
    blocks.push_back(std::move(decoded->block));
    data = decoded->rest;
  }
  return blocks;
}

base::Result<std::string> Encode(const Block& block) {
  // All headers are checked before anything is written, so a refused block yields no partial text.
  for (const auto& [name, value] : block.headers) {
    if (name.find(':') != std::string::npos) {
      return base::Fail("pem: cannot encode a header key that contains a colon");
    }
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return base::Fail("pem: cannot encode a header that contains a line break");
    }
  }
  std::string out = "-----BEGIN " + block.type + "-----\n";
  if (!block.headers.empty()) {
    // Proc-Type comes first and the others follow in the map's sorted order. One empty line then
    // separates the headers from the body, and it is written only when there are headers.
    constexpr std::string_view kProcType = "Proc-Type";
    auto proc = block.headers.find(std::string(kProcType));
    if (proc != block.headers.end()) WriteHeader(out, proc->first, proc->second);
    for (const auto& [name, value] : block.headers) {
      if (name != kProcType) WriteHeader(out, name, value);
    }
    out += '\n';
  }
  std::string b64 = Base64Encode(block.bytes);
  // For empty bytes there are no body lines, so END follows BEGIN at once; Decode reads that
  // layout as an empty block.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + block.type + "-----\n";
  return out;
}

// Gives the empty string for a block Encode refuses, with no error for the caller to check.
std::string EncodeToMemory(const Block& block) {
  auto text = Encode(block);
  return text ? std::move(*text) : std::string();
}

}  // namespace certutil::pem
