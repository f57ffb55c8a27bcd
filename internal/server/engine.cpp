#include "internal/server/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/server/multipart_testing.h"
#include "internal/server/session.h"
#include "pkg/base/log.h"
#include "pkg/helper/url.h"

namespace server {

namespace {

// Decodes the %XX escapes of a path ("+" stays); a "%" that starts no
// escape stays as it is.
std::string DecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = helper::HexValue(s[i + 1]);
      int lo = helper::HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Names a failure of the socket layer the way the listener reports it.
std::string ListenError(const std::string& host, int port, int err) {
  return "listen tcp " + host + ":" + std::to_string(port) + ": " +
         (err != 0 ? std::string(std::strerror(err)) : std::string("cannot bind"));
}

// A private temporary file: created with mode 0600 in the temporary folder.
// With unlink_now the name is removed at once and only the descriptor
// holds the file.
int MakeTempFile(const char* prefix, std::string* path, bool unlink_now) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (unlink_now) {
    ::unlink(tmpl.c_str());
  } else if (path != nullptr) {
    *path = tmpl;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The value of a parameter of a header such as Content-Type or
// Content-Disposition ("form-data; name=\"a\"; filename=b"), quotes and
// backslash escapes removed; nullopt when absent.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view name) {
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = header.substr(i, eq - i);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    std::size_t j = eq + 1;
    while (j < header.size() && (header[j] == ' ' || header[j] == '\t')) ++j;
    std::string value;
    if (j < header.size() && header[j] == '"') {
      ++j;
      while (j < header.size() && header[j] != '"') {
        if (header[j] == '\\' && j + 1 < header.size()) ++j;
        value.push_back(header[j++]);
      }
      if (j < header.size()) ++j;  // the closing quote
      i = header.find(';', j);
    } else {
      std::size_t end = header.find(';', j);
      std::string_view raw = header.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j);
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
      value = std::string(raw);
      i = end;
    }
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

std::string MediaTypeOf(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  return Lower(type);
}

const base::Error& MalformedMultipart() {
  static const base::Error kErr("multipart: NextPart: malformed multipart body");
  return kErr;
}

const base::Error& MultipartTooLarge() {
  static const base::Error kErr("multipart: message too large");
  return kErr;
}

}  // namespace

ParsedValues ParseURLEncoded(std::string_view text) {
  ParsedValues out;
  std::size_t start = 0;
  std::size_t pairs = 0;
  while (start < text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    // Each value costs a node beside its bytes: a text of many tiny pairs
    // would take many times its size.
    if (++pairs > kMaxFormPairs) {
      out.values.clear();
      out.error = base::Error("too many pairs in a form or query (more than " + std::to_string(kMaxFormPairs) + ")");
      return out;
    }
    if (pair.find(';') != std::string_view::npos) {
      if (!out.error) out.error = base::Error("invalid semicolon separator in query");
      continue;
    }
    std::size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = helper::QueryUnescape(raw_key);
    auto value = helper::QueryUnescape(raw_value);
    if (!key || !value) {
      if (!out.error) out.error = base::Error("invalid URL escape in \"" + base::log::Clip(pair) + "\"");
      continue;
    }
    out.values.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

base::Result<std::string> FormFile::ReadAll() const {
  if (temp_path.empty()) return data;
  std::ifstream in(temp_path, std::ios::binary);
  if (!in) return base::Fail("open " + filename + ": cannot read the uploaded file");
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return base::Fail("read " + filename + ": cannot read the uploaded file");
  return std::move(buf).str();
}

MultipartForm::~MultipartForm() {
  for (const auto& f : files) {
    if (!f.temp_path.empty()) ::unlink(f.temp_path.c_str());
  }
}

// ---------------------------------------------------------------------------
// Bodies as they arrive

namespace {

// A body other than a multipart form: the first kBodyMemory bytes in memory,
// the rest in an unnamed temporary file, up to kMaxBodyBytes; past that only
// the fact that it was too large is kept.
class BodyStore {
 public:
  BodyStore() = default;
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;
  ~BodyStore() { Drop(); }

  void Write(const char* p, std::size_t n) {
    if (too_large_ || error_) return;
    if (kept_ + n > kMaxBodyBytes) {
      too_large_ = true;
      Drop();
      return;
    }
    kept_ += n;
    if (fd_ < 0 && memory_.size() + n <= kBodyMemory) {
      memory_.append(p, n);
      return;
    }
    if (fd_ < 0) {
      fd_ = MakeTempFile("tessellock-body-", nullptr, true);
      if (fd_ < 0 || !WriteAll(fd_, memory_.data(), memory_.size())) {
        error_ = base::Error(std::string("http: cannot keep the request body: ") + std::strerror(errno));
        Drop();
        return;
      }
      memory_.clear();
      memory_.shrink_to_fit();
    }
    if (!WriteAll(fd_, p, n)) {
      error_ = base::Error(std::string("http: cannot keep the request body: ") + std::strerror(errno));
      Drop();
    }
  }

  base::Result<std::string> Read() const {
    if (error_) return base::Fail(*error_);
    if (too_large_) return base::Fail("http: request body too large");
    if (fd_ < 0) return memory_;
    std::string out(kept_, '\0');
    std::size_t at = 0;
    while (at < out.size()) {
      ssize_t r = ::pread(fd_, out.data() + at, out.size() - at, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return base::Fail("http: cannot read the request body");
      at += static_cast<std::size_t>(r);
    }
    return out;
  }

 private:
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    memory_.clear();
    memory_.shrink_to_fit();
  }
  std::string memory_;
  int fd_ = -1;
  std::uint64_t kept_ = 0;
  bool too_large_ = false;
  std::optional<base::Error> error_;
};

// A multipart/form-data body parsed as it arrives. File contents stay in
// memory up to the memory limit (shared by the form's files) and go to
// private temporary files beyond it; values and part headers may use the
// limit plus kMultipartValueExtra. A body that is malformed, incomplete or
// over a limit leaves an error and the rest of it is ignored.
//
// The work is linear in the bytes received however they are split: every
// search resumes where the previous piece left it (the delimiter through a
// Knuth-Morris-Pratt matcher that carries its partial match over), and
// consumed bytes leave the buffer in amortised constant time. examined()
// counts the bytes the searches looked at.
class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, std::size_t max_memory)
      : delim_("\r\n--" + std::string(boundary)),
        fallback_(Fallback(delim_)),
        memory_left_(max_memory),
        value_bytes_left_(max_memory + kMultipartValueExtra) {
    // The first delimiter may open the body without a line break before it.
    buf_ = "\r\n";
  }
  ~MultipartParser() { CloseTemp(); }

  void Feed(const char* p, std::size_t n) {
    if (error_ || state_ == State::kEpilogue) return;
    buf_.append(p, n);
    Process();
  }

  // The end of the body: the form, or why there is none.
  base::Result<MultipartForm> Finish() {
    if (!error_ && state_ != State::kEpilogue) Fail(MalformedMultipart());
    CloseTemp();
    if (error_) return base::Fail(*error_);
    return std::move(form_);
  }

  std::size_t examined() const { return examined_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kData, kEpilogue };

  // The failure function of the matcher: for each prefix length k of
  // pattern, the longest proper prefix that is also a suffix of it.
  static std::vector<std::size_t> Fallback(std::string_view pattern) {
    std::vector<std::size_t> f(pattern.size() + 1, 0);
    for (std::size_t k = 1, m = 0; k < pattern.size(); ++k) {
      while (m > 0 && pattern[k] != pattern[m]) m = f[m];
      if (pattern[k] == pattern[m]) ++m;
      f[k + 1] = m;
    }
    return f;
  }

  // Feeds buf_ from scan_ on to the delimiter matcher; the end of the first
  // whole delimiter in buf_, or npos when the bytes ran out first (matched_
  // then holds the length of the partial match at the end of buf_).
  std::size_t FindDelimiter() {
    for (; scan_ < buf_.size(); ++scan_) {
      const char c = buf_[scan_];
      ++examined_;
      while (matched_ > 0 && c != delim_[matched_]) {
        matched_ = fallback_[matched_];
        ++examined_;
      }
      if (c == delim_[matched_] && ++matched_ == delim_.size()) {
        matched_ = 0;
        return ++scan_;
      }
    }
    return std::string::npos;
  }

  // The position of pattern in buf_ at or after at_, resuming after what an
  // earlier call already searched; npos when it is not there yet.
  std::size_t FindFrom(std::string_view pattern) {
    const std::size_t from = std::max(at_, scan_ >= pattern.size() ? scan_ - (pattern.size() - 1) : 0);
    const std::size_t found = std::string_view(buf_).find(pattern, from);
    scan_ = found == std::string::npos ? buf_.size() : found;
    examined_ += scan_ - from;
    return found;
  }

  // Enters state; its search starts at the first unconsumed byte.
  void Enter(State state) {
    state_ = state;
    scan_ = at_;
    matched_ = 0;
  }

  // Keeps the first error; the buffer goes when Process() returns.
  void Fail(const base::Error& e) {
    if (!error_) error_ = e;
    CloseTemp();
  }

  void CloseTemp() {
    if (temp_fd_ >= 0) ::close(temp_fd_);
    temp_fd_ = -1;
  }

  void Process() {
    while (!error_) {
      if (state_ == State::kPreamble) {
        const std::size_t end = FindDelimiter();
        if (end == std::string::npos) {
          at_ = buf_.size() - matched_;  // the preamble is dropped
          break;
        }
        at_ = end;
        Enter(State::kAfterDelimiter);
      } else if (state_ == State::kAfterDelimiter) {
        const std::string_view rest = std::string_view(buf_).substr(at_);
        if (rest.size() < 2) break;
        if (rest.starts_with("--")) {
          FinishPart();
          state_ = State::kEpilogue;
          buf_.clear();
          return;
        }
        const std::size_t crlf = FindFrom("\r\n");
        if (crlf == std::string::npos) {
          if (rest.size() > 256) Fail(MalformedMultipart());
          break;
        }
        if (std::string_view(buf_).substr(at_, crlf - at_).find_first_not_of(" \t") != std::string_view::npos) {
          Fail(MalformedMultipart());
          break;
        }
        FinishPart();
        at_ = crlf + 2;
        Enter(State::kHeaders);
      } else if (state_ == State::kHeaders) {
        const std::string_view rest = std::string_view(buf_).substr(at_);
        if (rest.size() < 2) break;
        // An empty header block is the blank line alone.
        const std::size_t end = rest.starts_with("\r\n") ? at_ : FindFrom("\r\n\r\n");
        if (end == std::string::npos) {
          if (rest.size() > kMaxPartHeaderBytes) Fail(MultipartTooLarge());
          break;
        }
        const std::string_view block = std::string_view(buf_).substr(at_, end - at_);
        if (block.size() > kMaxPartHeaderBytes) {
          Fail(MultipartTooLarge());
          break;
        }
        StartPart(block);
        at_ = end == at_ ? at_ + 2 : end + 4;
        Enter(State::kData);
      } else if (state_ == State::kData) {
        const std::size_t end = FindDelimiter();
        if (end == std::string::npos) {
          // Everything before a partial delimiter is the part's.
          const std::size_t keep = buf_.size() - matched_;
          PartData(buf_.data() + at_, keep - at_);
          at_ = keep;
          break;
        }
        PartData(buf_.data() + at_, end - delim_.size() - at_);
        at_ = end;
        Enter(State::kAfterDelimiter);
      } else {
        break;
      }
    }
    if (error_) {
      buf_.clear();
      buf_.shrink_to_fit();
      at_ = scan_ = 0;
    } else if (at_ > 0 && at_ >= buf_.size() / 2) {
      // Consumed bytes leave once they are at least half the buffer, so
      // each byte is moved at most once on average.
      buf_.erase(0, at_);
      scan_ -= at_;
      at_ = 0;
    }
  }

  void StartPart(std::string_view block) {
    if (++parts_ > kMaxMultipartParts || block.size() > value_bytes_left_) {
      Fail(MultipartTooLarge());
      return;
    }
    value_bytes_left_ -= block.size();
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::string content_type;
    std::size_t start = 0;
    while (start <= block.size()) {
      std::size_t eol = block.find("\r\n", start);
      if (eol == std::string_view::npos) eol = block.size();
      std::string_view line = block.substr(start, eol - start);
      start = eol + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (EqualFold(key, "Content-Disposition")) {
        if (MediaTypeOf(value) != "form-data") continue;
        name = HeaderParam(value, "name");
        filename = HeaderParam(value, "filename");
      } else if (EqualFold(key, "Content-Type")) {
        content_type = std::string(value);
      }
    }
    part_ = Part::kSkip;
    if (!name || name->empty()) return;
    if (filename && !filename->empty()) {
      part_ = Part::kFile;
      FormFile f;
      f.field = *name;
      f.filename = *filename;
      f.content_type = content_type;
      form_.files.push_back(std::move(f));
    } else {
      part_ = Part::kValue;
      value_name_ = *name;
      value_.clear();
    }
  }

  void PartData(const char* p, std::size_t n) {
    if (n == 0 || part_ == Part::kSkip) return;
    if (part_ == Part::kValue) {
      if (n > value_bytes_left_) {
        Fail(MultipartTooLarge());
        return;
      }
      value_bytes_left_ -= n;
      value_.append(p, n);
      return;
    }
    FormFile& f = form_.files.back();
    f.size += n;
    if (f.temp_path.empty() && f.data.size() + n > memory_left_) {
      temp_fd_ = MakeTempFile("tessellock-upload-", &f.temp_path, false);
      if (temp_fd_ < 0) {
        Fail(base::Error(std::string("multipart: cannot create a temporary file: ") + std::strerror(errno)));
        return;
      }
      if (!WriteAll(temp_fd_, f.data.data(), f.data.size())) {
        Fail(base::Error("multipart: cannot write a temporary file"));
        return;
      }
      f.data.clear();
      f.data.shrink_to_fit();
    }
    if (!f.temp_path.empty()) {
      if (!WriteAll(temp_fd_, p, n)) Fail(base::Error("multipart: cannot write a temporary file"));
    } else {
      f.data.append(p, n);
    }
  }

  void FinishPart() {
    if (part_ == Part::kFile) {
      FormFile& f = form_.files.back();
      if (f.temp_path.empty()) memory_left_ -= std::min(memory_left_, static_cast<std::size_t>(f.size));
      CloseTemp();
    } else if (part_ == Part::kValue) {
      form_.values.emplace(std::move(value_name_), std::move(value_));
      value_name_.clear();
      value_.clear();
    }
    part_ = Part::kNone;
  }

  enum class Part { kNone, kSkip, kValue, kFile };

  const std::string delim_;
  const std::vector<std::size_t> fallback_;
  std::string buf_;
  std::size_t at_ = 0;       // bytes of buf_ consumed
  std::size_t scan_ = 0;     // bytes of buf_ the current search has passed
  std::size_t matched_ = 0;  // bytes of a partial delimiter ending at scan_
  std::size_t examined_ = 0;
  State state_ = State::kPreamble;
  Part part_ = Part::kNone;
  std::size_t memory_left_;
  std::size_t value_bytes_left_;
  std::size_t parts_ = 0;
  std::string value_name_;
  std::string value_;
  int temp_fd_ = -1;
  MultipartForm form_;
  std::optional<base::Error> error_;
};

}  // namespace

namespace testing {

MultipartRun ParseMultipart(std::string_view boundary, std::string_view body, std::size_t piece,
                            std::size_t max_memory) {
  MultipartParser parser(boundary, max_memory);
  piece = std::max<std::size_t>(piece, 1);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    parser.Feed(body.data() + at, std::min(piece, body.size() - at));
  }
  auto form = parser.Finish();
  return MultipartRun{std::move(form), parser.examined()};
}

}  // namespace testing

// What the engine keeps of one request from its first call to its end.
struct RequestState {
  MHD_Connection* connection = nullptr;
  std::string method;
  std::string target;
  std::string path;
  bool started = false;
  bool refused = false;  // answered 413 while the body was arriving
  std::uint64_t received = 0;
  std::uint64_t drained = 0;
  bool multipart = false;
  std::optional<BodyStore> body;
  std::optional<MultipartParser> parser;
  std::optional<base::Result<MultipartForm>> form;
};

// The request target of each connection's current request, as the request
// line carries it; the engine's first call of a request takes it from here.
struct ConnectionState {
  std::string target;
};

// ---------------------------------------------------------------------------
// Context

Context::Context(RequestState* state) : state_(state) {}

Context::~Context() = default;

void Context::set_session(std::unique_ptr<Session> s) { session_ = std::move(s); }

const std::string& Context::Method() const { return state_->method; }
const std::string& Context::Path() const { return state_->path; }
const std::string& Context::Target() const { return state_->target; }

std::string Context::RemoteAddr() const {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(state_->connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string Context::RemoteAddrPort() const {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(state_->connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    return RemoteAddr() + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    return "[" + RemoteAddr() + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port));
  }
  return RemoteAddr();
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> Context::HeaderValues(std::string_view name) const {
  struct Search {
    std::string_view name;
    std::vector<std::string> found;
  } search{name, {}};
  MHD_get_connection_values_n(
      state_->connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value, size_t value_size) {
        auto* s = static_cast<Search*>(cls);
        if (key != nullptr && EqualFold(std::string_view(key, key_size), s->name)) {
          s->found.emplace_back(value != nullptr ? std::string(value, value_size) : std::string());
        }
        return MHD_YES;
      },
      &search);
  return std::move(search.found);
}

std::string Context::GetHeader(std::string_view name) const {
  auto values = HeaderValues(name);
  return values.empty() ? "" : std::move(values.front());
}

bool Context::HasHeader(std::string_view name) const { return !HeaderValues(name).empty(); }

std::string_view Context::RawQuery() const {
  std::string_view target = state_->target;
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

const Values& Context::QueryValues() const {
  if (!query_) query_ = ParseURLEncoded(RawQuery()).values;
  return *query_;
}

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  const auto& q = QueryValues();
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

std::string Context::ContentType() const { return GetHeader("Content-Type"); }

std::string Context::MediaType() const { return MediaTypeOf(ContentType()); }

bool Context::IsMultipart() const { return MediaType() == "multipart/form-data"; }

base::Result<const std::string*> Context::Body() {
  if (body_) return &*body_;
  if (!state_->body) return base::Fail("http: request body already read");
  TL_ASSIGN_OR_RETURN(std::string data, state_->body->Read());
  body_ = std::move(data);
  return &*body_;
}

base::Result<MultipartForm*> Context::Multipart(std::size_t) {
  if (!IsMultipart()) return base::Fail("request Content-Type isn't multipart/form-data");
  if (!state_->form) return base::Fail(MalformedMultipart());
  if (!*state_->form) return base::Fail(state_->form->error());
  return &**state_->form;
}

base::Result<const Values*> Context::PostFormValues() {
  if (form_) return &*form_;
  if (IsMultipart()) {
    TL_ASSIGN_OR_RETURN(MultipartForm * mf, Multipart());
    return &mf->values;
  }
  if (MediaType() != "application/x-www-form-urlencoded") {
    form_.emplace();
    return &*form_;
  }
  TL_ASSIGN_OR_RETURN(const std::string* body, Body());
  ParsedValues parsed = ParseURLEncoded(*body);
  form_ = std::move(parsed.values);
  if (parsed.error) return base::Fail(*parsed.error);
  return &*form_;
}

std::optional<std::string> Context::GetPostForm(std::string_view key) {
  auto values = PostFormValues();
  if (!values) {
    if (!form_) return std::nullopt;
    values = &*form_;
  }
  auto it = (*values)->find(key);
  if (it == (*values)->end()) return std::nullopt;
  return it->second;
}

std::vector<const FormFile*> Context::FormFiles(std::string_view field) {
  std::vector<const FormFile*> out;
  if (!IsMultipart()) return out;
  auto form = Multipart();
  if (!form) return out;
  for (const auto& f : (*form)->files) {
    if (f.field == field) out.push_back(&f);
  }
  return out;
}

void Context::Next() {
  while (chain_ != nullptr && index_ < chain_->size() && !aborted_) {
    const HandlerFunc& step = (*chain_)[index_++];
    step(*this);
  }
}

void Context::String(int code, std::string_view text) { Data(code, "text/plain; charset=utf-8", std::string(text)); }

void Context::Data(int code, std::string_view content_type, std::string body) {
  status_ = code;
  Header("Content-Type", content_type);
  body_out_ = std::move(body);
}

void Context::AbortWithStatus(int code) {
  status_ = code;
  aborted_ = true;
}

void Context::Header(std::string_view name, std::string_view value) {
  RemoveHeader(name);
  AddHeader(name, value);
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(std::string(name), std::string(value));
}

void Context::RemoveHeader(std::string_view name, std::string_view value_prefix) {
  std::erase_if(headers_, [&](const auto& h) { return EqualFold(h.first, name) && h.second.starts_with(value_prefix); });
}

std::string Context::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void Context::ClearResponse() {
  const std::string connection = ResponseHeader("Connection");
  headers_.clear();
  if (!connection.empty()) Header("Connection", connection);
  body_out_.clear();
}

// ---------------------------------------------------------------------------
// Router

struct Engine::Pattern {
  // One entry per path segment: a literal, ":name" or "*name" (last only).
  std::vector<std::string> segments;
  bool is_static = true;
};

struct Engine::Route {
  std::string method;
  std::string path;
  std::string name;
  Pattern pattern;
  std::vector<std::string> step_names;
  std::vector<HandlerFunc> chain;
};

RouterGroup& RouterGroup::Use(std::string name, HandlerFunc step) {
  steps_.emplace_back(std::move(name), std::move(step));
  return *this;
}

RouterGroup& RouterGroup::Handle(std::string_view method, std::string_view path, std::string name,
                                 HandlerFunc handler) {
  auto chain = steps_;
  chain.emplace_back(name, std::move(handler));
  engine_->AddRoute(method, prefix_ + std::string(path), std::move(name), std::move(chain));
  return *this;
}

RouterGroup& RouterGroup::Group(std::string_view prefix) {
  engine_->groups_.push_back(std::unique_ptr<RouterGroup>(new RouterGroup(engine_, prefix_ + std::string(prefix), steps_)));
  return *engine_->groups_.back();
}

void Engine::AddRoute(std::string_view method, std::string path, std::string name,
                      std::vector<std::pair<std::string, HandlerFunc>> chain) {
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->path = path;
  route->name = std::move(name);
  for (auto part : SplitPath(path)) {
    if (!part.empty() && (part.front() == ':' || part.front() == '*')) route->pattern.is_static = false;
    route->pattern.segments.emplace_back(part);
  }
  route->chain = steps_;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i + 1 < chain.size()) route->step_names.push_back(chain[i].first);
    route->chain.push_back(std::move(chain[i].second));
  }
  routes_.push_back(std::move(route));
}

const Engine::Route* Engine::Match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  const auto parts = SplitPath(path);
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r->method != method) continue;
    if (r->pattern.is_static) {
      if (r->path == path) {
        params->clear();
        return r.get();
      }
      continue;
    }
    if (best != nullptr) continue;
    std::vector<std::pair<std::string, std::string>> found;
    const auto& segs = r->pattern.segments;
    bool ok = true;
    std::size_t i = 0;
    for (; i < segs.size(); ++i) {
      const std::string& seg = segs[i];
      if (!seg.empty() && seg.front() == '*') {
        // The catch-all takes the rest of the path, its leading "/" included.
        std::string rest;
        for (std::size_t j = i; j < parts.size(); ++j) rest += "/" + std::string(parts[j]);
        if (i >= parts.size()) ok = false;
        found.emplace_back(seg.substr(1), rest);
        i = parts.size();
        break;
      }
      if (i >= parts.size()) {
        ok = false;
        break;
      }
      if (!seg.empty() && seg.front() == ':') {
        if (parts[i].empty()) {
          ok = false;
          break;
        }
        found.emplace_back(seg.substr(1), std::string(parts[i]));
      } else if (seg != parts[i]) {
        ok = false;
        break;
      }
    }
    if (ok && i == parts.size()) {
      best = r.get();
      *params = std::move(found);
    }
  }
  return best;
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) out.push_back({r->method, r->path, r->name, r->step_names});
  return out;
}

// ---------------------------------------------------------------------------
// Serving

namespace {

// Closes connections whose request does not arrive whole within a time
// limit, however steadily it trickles in. The clock of a connection runs
// from its opening, or from its previous answer, until its request is whole;
// a thread of its own looks at the clocks. A connection over the limit has
// its socket shut down, which the library sees as the client going away.
// Each connection is watched through a duplicate of its socket, so that the
// shut-down never meets a descriptor the library has closed and reused.
class ArrivalWatch {
 public:
  explicit ArrivalWatch(std::chrono::milliseconds limit)
      : limit_(limit), thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~ArrivalWatch() {
    thread_.request_stop();
    thread_.join();
    for (auto& [conn, entry] : entries_) ::close(entry.fd);
  }
  ArrivalWatch(const ArrivalWatch&) = delete;
  ArrivalWatch& operator=(const ArrivalWatch&) = delete;

  // A new connection on socket fd: its clock starts.
  void Add(const void* conn, int fd) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;  // out of descriptors: the read time-out still applies
    std::lock_guard lock(mu_);
    entries_[conn] = Entry{dup, std::chrono::steady_clock::now(), true};
  }
  void Remove(const void* conn) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(conn);
    if (it == entries_.end()) return;
    ::close(it->second.fd);
    entries_.erase(it);
  }
  // The connection's request is whole: its clock stops.
  void Arrived(const void* conn) { Set(conn, false); }
  // The connection had its answer: the clock of the next request starts.
  void Waiting(const void* conn) { Set(conn, true); }

 private:
  struct Entry {
    int fd;
    std::chrono::steady_clock::time_point since;
    bool arriving;
  };

  void Set(const void* conn, bool arriving) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(conn);
    if (it == entries_.end()) return;
    it->second.arriving = arriving;
    it->second.since = std::chrono::steady_clock::now();
  }

  void Run(std::stop_token stop) {
    const auto period = std::clamp<std::chrono::milliseconds>(limit_ / 10, std::chrono::milliseconds(20),
                                                              std::chrono::seconds(1));
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      cv_.wait_for(lock, stop, period, [] { return false; });
      const auto now = std::chrono::steady_clock::now();
      for (auto& [conn, entry] : entries_) {
        if (!entry.arriving || now - entry.since <= limit_) continue;
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.arriving = false;
        base::log::Debug("http: a request did not arrive within {} ms; its connection is closed", limit_.count());
      }
    }
  }

  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<const void*, Entry> entries_;
  std::jthread thread_;  // last: it starts once the rest is set up
};

}  // namespace

struct Engine::Daemon {
  MHD_Daemon* mhd = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  std::unique_ptr<ArrivalWatch> watch;  // with a request time limit only
};

namespace {

constexpr std::string_view kTooLarge = "413 request body too large";

// Answers 413 straight onto the connection's socket, for a body that went
// over the cap while it was arriving: the library takes answers only
// before or after a body. The connection closes after it.
void WriteTooLarge(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  const std::string answer = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Content-Length: " + std::to_string(kTooLarge.size()) +
                             "\r\nConnection: close\r\n\r\n" + std::string(kTooLarge);
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (sent < answer.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::send(info->connect_fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{info->connect_fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return;
    }
  }
}

// Queues a plain answer of the engine's own (no chain).
MHD_Result QueuePlain(MHD_Connection* connection, unsigned status, std::string_view text) {
  MHD_Response* res = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()),
                                                      MHD_RESPMEM_MUST_COPY);
  if (res == nullptr) return MHD_NO;
  MHD_add_response_header(res, "Content-Type", "text/plain; charset=utf-8");
  MHD_Result r = MHD_queue_response(connection, status, res);
  MHD_destroy_response(res);
  return r;
}

void LogFromLibrary(void*, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string_view text = buf;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  base::log::Debug("http: {}", text);
}

}  // namespace

// The library's calls into the engine.
struct EngineCallbacks {
  static void* UriLog(void*, const char* uri, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      static_cast<ConnectionState*>(info->socket_context)->target = uri != nullptr ? uri : "";
    }
    return nullptr;
  }

  static void Connection(void* cls, MHD_Connection* connection, void** socket_context,
                         MHD_ConnectionNotificationCode code) {
    ArrivalWatch* watch = static_cast<Engine*>(cls)->daemon_->watch.get();
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      *socket_context = new ConnectionState;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (watch != nullptr && info != nullptr) watch->Add(*socket_context, info->connect_fd);
    } else {
      if (watch != nullptr) watch->Remove(*socket_context);
      delete static_cast<ConnectionState*>(*socket_context);
      *socket_context = nullptr;
    }
  }

  static void Completed(void* cls, MHD_Connection* connection, void** req_cls, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*req_cls);
    *req_cls = nullptr;
    if (ArrivalWatch* watch = static_cast<Engine*>(cls)->daemon_->watch.get()) watch->Waiting(SocketContext(connection));
  }

  static void* SocketContext(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? info->socket_context : nullptr;
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char*, const char* upload_data, size_t* upload_size, void** req_cls) {
    auto* engine = static_cast<Engine*>(cls);
    auto* st = static_cast<RequestState*>(*req_cls);
    if (st == nullptr) {
      st = new RequestState;
      *req_cls = st;
      st->connection = connection;
      st->method = method != nullptr ? method : "";
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      if (info != nullptr && info->socket_context != nullptr) {
        st->target = std::move(static_cast<ConnectionState*>(info->socket_context)->target);
      }
      if (st->target.empty()) st->target = url != nullptr ? url : "/";
      return Begin(engine, st);
    }
    if (*upload_size != 0) {
      const std::size_t n = *upload_size;
      *upload_size = 0;
      return Receive(engine, st, upload_data, n);
    }
    return Finish(engine, st);
  }

  // The request line and headers are in; the body, if any, follows.
  static MHD_Result Begin(Engine* engine, RequestState* st) {
    const std::string_view target = st->target;
    st->path = DecodePath(target.substr(0, target.find('?')));
    const char* length = MHD_lookup_connection_value(st->connection, MHD_HEADER_KIND, "Content-Length");
    const char* encoding = MHD_lookup_connection_value(st->connection, MHD_HEADER_KIND, "Transfer-Encoding");
    std::uint64_t declared = 0;
    if (length != nullptr) {
      auto [ptr, ec] = std::from_chars(length, length + std::strlen(length), declared);
      if (ec == std::errc::result_out_of_range) declared = UINT64_MAX;
    }
    const bool has_body = declared > 0 || encoding != nullptr;
    if (declared > engine->options_.max_body_bytes) return QueuePlain(st->connection, 413, kTooLarge);

    std::vector<std::pair<std::string, std::string>> params;
    const Engine::Route* route = Match(engine, st, &params);
    // A body for no route, or for a request that a gate refuses, is not
    // read: the answer goes out at once and the connection closes after it.
    if (route == nullptr && has_body) return Run(engine, st);
    if (has_body && !engine->gates_.empty()) {
      Context c(st);
      for (const auto& admit : engine->gates_) {
        if (!admit(c)) return Run(engine, st);
      }
    }

    const char* type = MHD_lookup_connection_value(st->connection, MHD_HEADER_KIND, "Content-Type");
    if (route != nullptr && type != nullptr && MediaTypeOf(type) == "multipart/form-data") {
      st->multipart = true;
      auto boundary = HeaderParam(type, "boundary");
      if (!boundary || boundary->empty() || boundary->size() > 200) {
        st->form = base::Result<MultipartForm>(base::Fail("no multipart boundary param in Content-Type"));
      } else {
        st->parser.emplace(*boundary, engine->options_.multipart_memory);
      }
    } else {
      st->body.emplace();
    }
    return MHD_YES;
  }

  static MHD_Result Receive(Engine* engine, RequestState* st, const char* data, std::size_t n) {
    if (st->refused) {
      st->drained += n;
      return st->drained > kDrainAfterRefusal ? MHD_NO : MHD_YES;
    }
    st->received += n;
    if (st->received > engine->options_.max_body_bytes) {
      st->refused = true;
      st->parser.reset();
      st->body.reset();
      WriteTooLarge(st->connection);
      return MHD_YES;
    }
    if (st->parser) {
      st->parser->Feed(data, n);
    } else if (st->body) {
      st->body->Write(data, n);
    }
    return MHD_YES;
  }

  static MHD_Result Finish(Engine* engine, RequestState* st) {
    // The 413 is already out: close the connection.
    if (st->refused) return MHD_NO;
    if (st->parser) {
      st->form.emplace(st->parser->Finish());
      st->parser.reset();
    }
    return Run(engine, st);
  }

  static const Engine::Route* Match(Engine* engine, RequestState* st,
                                    std::vector<std::pair<std::string, std::string>>* params) {
    // HEAD is answered by the GET route, without the body.
    const std::string_view method = st->method == "HEAD" ? std::string_view("GET") : std::string_view(st->method);
    return engine->Match(method, st->path, params);
  }

  // Runs the chain of the request's route (or the 404 chain) and queues
  // its answer.
  static MHD_Result Run(Engine* engine, RequestState* st) {
    if (ArrivalWatch* watch = engine->daemon_->watch.get()) watch->Arrived(SocketContext(st->connection));
    Context c(st);
    std::vector<std::pair<std::string, std::string>> params;
    const Engine::Route* route = Match(engine, st, &params);
    if (route != nullptr) {
      c.full_path_ = route->path;
      c.params_ = std::move(params);
      c.chain_ = &route->chain;
    } else {
      c.chain_ = &engine->not_found_;
    }
    try {
      c.Next();
    } catch (...) {
      // Faults that escape the recovery step are answered 500 without
      // details.
      c.ClearResponse();
      c.status_ = 500;
    }
    // The chain is done with the body: its temporary files go before the
    // answer does.
    st->form.reset();
    st->body.reset();
    auto* body = new std::string(std::move(c.body_out_));
    MHD_Response* res = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, body);
    if (res == nullptr) {
      delete body;
      return MHD_NO;
    }
    for (const auto& [name, value] : c.headers_) {
      if (MHD_add_response_header(res, name.c_str(), value.c_str()) != MHD_YES) {
        base::log::Warning("http: response header {} left out", name);
      }
    }
    MHD_Result r = MHD_queue_response(st->connection, static_cast<unsigned>(c.StatusCode()), res);
    MHD_destroy_response(res);
    return r;
  }
};

Engine::Engine(EngineOptions options) : options_(options), daemon_(std::make_unique<Daemon>()) {
  groups_.push_back(std::unique_ptr<RouterGroup>(new RouterGroup(this, "", {})));
}

Engine::~Engine() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

Engine& Engine::Use(HandlerFunc step) {
  steps_.push_back(std::move(step));
  return *this;
}

Engine& Engine::UseBodyGate(std::function<bool(const Context&)> admit) {
  gates_.push_back(std::move(admit));
  return *this;
}

base::Status Engine::Bind(const std::string& host, int port) {
  not_found_ = steps_;
  not_found_.push_back([](Context& ctx) { ctx.String(404, "404 page not found"); });
  const std::string bind_host = host.empty() ? "0.0.0.0" : host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(bind_host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return base::Fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ::gai_strerror(rc));
  }
  int err = 0;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR only: a second server on the same address must fail to
    // bind.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Clients connect as soon as the ready line is out, before the accept
    // loop runs: the queue holds the system's largest backlog, so that a
    // burst is neither dropped nor reset.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return base::Fail(ListenError(host, port, err));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  return {};
}

bool Engine::ListenAfterBind() {
  if (listen_fd_ < 0) return false;
  {
    std::lock_guard lock(daemon_->mu);
    if (options_.request_time.count() > 0) daemon_->watch = std::make_unique<ArrivalWatch>(options_.request_time);
    daemon_->mhd = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        &EngineCallbacks::Access, this,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listen_fd_),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, options_.header_bytes,
        MHD_OPTION_CONNECTION_LIMIT, options_.max_connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, options_.max_peer_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options_.read_timeout.count()),
        MHD_OPTION_NOTIFY_CONNECTION, &EngineCallbacks::Connection, this,
        MHD_OPTION_URI_LOG_CALLBACK, &EngineCallbacks::UriLog, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, &EngineCallbacks::Completed, this,
        MHD_OPTION_EXTERNAL_LOGGER, &LogFromLibrary, nullptr,
        MHD_OPTION_END);
    if (daemon_->mhd == nullptr) {
      daemon_->watch.reset();
      return false;
    }
    // The library closes the socket when it stops.
    listen_fd_ = -1;
    daemon_->running = true;
  }
  std::unique_lock lock(daemon_->mu);
  daemon_->cv.wait(lock, [this] { return !daemon_->running; });
  return true;
}

void Engine::Stop() {
  MHD_Daemon* mhd = nullptr;
  {
    std::lock_guard lock(daemon_->mu);
    mhd = daemon_->mhd;
    daemon_->mhd = nullptr;
  }
  if (mhd != nullptr) MHD_stop_daemon(mhd);
  {
    std::lock_guard lock(daemon_->mu);
    daemon_->running = false;
    // Every connection has closed: nothing uses the watch any more.
    daemon_->watch.reset();
  }
  daemon_->cv.notify_all();
}

bool Engine::IsRunning() const {
  std::lock_guard lock(daemon_->mu);
  return daemon_->running;
}

base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Fail("address " + std::string(addr) + ": missing port in address");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return base::Fail("address " + std::string(addr) + ": missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Fail("address " + std::string(addr) + ": too many colons in address");
    }
    port = addr.substr(colon + 1);
  }
  int value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value < 0 || value > 65535) {
    return base::Fail("address " + std::string(addr) + ": invalid port");
  }
  return std::pair<std::string, int>(std::string(host), value);
}

}  // namespace server
