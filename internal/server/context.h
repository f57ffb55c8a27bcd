// A request as a route handler sees it: the Context of one request while its
// chain runs (path, headers, query, body and form, the answer), and the forms
// it carries.
//
// A handler reads the request and writes its answer through the Context:
//
//   void HandleGetThing(server::Context& c) {
//     auto id = c.Query("id");
//     auto form = c.PostFormValues();   // a URL-encoded or multipart body
//     if (!form) { c.AbortWithStatus(400); return; }
//     c.Data(200, "text/plain", "...");
//   }
//
// The body has been received whole before the chain runs (engine.h), within
// the limits below. A Context lives as long as its request and is used by
// the request's thread only; the engine makes it (engine.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace server {

class Context;
class Session;
using HandlerFunc = std::function<void(Context&)>;

// Ordered name → values pairs, as in a query string or a URL-encoded form.
using Values = std::multimap<std::string, std::string, std::less<>>;

// What one request may carry.
//
// Multipart memory limit: file contents a multipart form keeps in memory
// (1 MiB); the rest goes to temporary files.
inline constexpr std::size_t kMultipartMemory = 1 << 20;
// Form values of a multipart form (parts without a file name, and every
// part's header) may take the memory limit plus this much.
inline constexpr std::size_t kMultipartValueExtra = 10u << 20;
// Parts of one multipart form, and bytes of one part's header block.
inline constexpr std::size_t kMaxMultipartParts = 1000;
inline constexpr std::size_t kMaxPartHeaderBytes = 16u << 10;
// Largest body held whole in memory (URL-encoded forms, JSON, raw bodies).
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;
// Bytes of a body other than a multipart form kept in memory while it is
// received; the rest waits in a temporary file until a handler reads it.
inline constexpr std::size_t kBodyMemory = 64u << 10;
// Pairs of one URL-encoded form or query; a form with more is refused whole.
inline constexpr std::size_t kMaxFormPairs = 1000;

// One uploaded file of a multipart form: in memory, or in a temporary file
// that lives as long as the form.
struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::string data;       // the content when held in memory
  std::string temp_path;  // the content's file when spilled to disk

  // The whole content.
  base::Result<std::string> ReadAll() const;
};

// A parsed multipart form. Removes its temporary files when destroyed.
class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  MultipartForm(MultipartForm&&) = default;
  MultipartForm& operator=(MultipartForm&&) = default;
  ~MultipartForm();

  Values values;
  std::vector<FormFile> files;
};

// Splits a query string or URL-encoded form ("a=1&b=x+y") into values:
// "+" is a blank, %XX escapes are decoded. Pairs that do not decode are left
// out and the first such failure is returned together with the rest. A text
// of more than kMaxFormPairs pairs gives no values and an error.
struct ParsedValues {
  Values values;
  std::optional<base::Error> error;
};
ParsedValues ParseURLEncoded(std::string_view text);

struct RequestState;

// The state of one request while its chain runs.
class Context {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The request method as sent ("HEAD" for a HEAD served by a GET route).
  const std::string& Method() const;
  // The path, percent escapes decoded.
  const std::string& Path() const;
  // The request target as sent: path and query, escapes kept.
  const std::string& Target() const;
  // The client's address (without port).
  std::string RemoteAddr() const;
  // The client's address and port as the connection reports them:
  // "ip:port", "[ip6]:port" for IPv6.
  std::string RemoteAddrPort() const;
  // The route pattern that matched, e.g. "/api/v1/ssh/search/:key_id".
  const std::string& FullPath() const { return full_path_; }

  // A path parameter of the matched route ("" when absent).
  std::string Param(std::string_view name) const;

  // Request headers, names in any letter case: the first value ("" when
  // absent), whether one is present, and every value in the order sent.
  std::string GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;

  // URL query values only.
  const Values& QueryValues() const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string Query(std::string_view key) const { return GetQuery(key).value_or(""); }
  // The raw query text after "?" ("" when none).
  std::string_view RawQuery() const;

  // The body, read whole (at most kMaxBodyBytes). Not for multipart forms.
  base::Result<const std::string*> Body();
  // Fields of the body: a URL-encoded form, or the values of a multipart
  // form. Never query values. Other content types have no fields.
  base::Result<const Values*> PostFormValues();
  std::optional<std::string> GetPostForm(std::string_view key);
  std::string PostForm(std::string_view key) { return GetPostForm(key).value_or(""); }
  // The multipart form, parsed while it was received with the engine's
  // multipart memory limit (EngineOptions): the form is whole before any
  // handler runs, so max_memory, kept for callers that name a limit, no
  // longer changes where file contents are held.
  base::Result<MultipartForm*> Multipart(std::size_t max_memory = kMultipartMemory);
  // The files posted under a field, in the order posted (empty when none or
  // when the request is not a multipart form).
  std::vector<const FormFile*> FormFiles(std::string_view field);
  bool IsMultipart() const;
  std::string ContentType() const;
  // The media type of the body in lower case, without parameters:
  // "application/json; charset=UTF-8" → "application/json".
  std::string MediaType() const;

  // The chain.
  void Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // Answers. Status() sets the HTTP status without a body yet, as a failed
  // strict binding does; Written() tells whether a status was set, and
  // StatusCode() the status answered (200 when none was set).
  void Status(int code) { status_ = code; }
  bool Written() const { return status_ != -1; }
  int StatusCode() const { return status_ == -1 ? 200 : status_; }
  void String(int code, std::string_view text);
  void Data(int code, std::string_view content_type, std::string body);
  void AbortWithStatus(int code);
  // Response headers: Header() replaces every header of the name, AddHeader()
  // adds one more, RemoveHeader() drops those whose value starts with
  // value_prefix ("" drops them all). Names compare in any letter case.
  void Header(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name, std::string_view value_prefix = "");
  std::string ResponseHeader(std::string_view name) const;
  // Drops the answer's headers (but "Connection") and body, as after a
  // fault.
  void ClearResponse();

  // The session of the request; null unless the session step ran.
  Session* session() const { return session_.get(); }
  void set_session(std::unique_ptr<Session> s);

 private:
  friend class Engine;
  friend struct EngineCallbacks;
  explicit Context(RequestState* state);

  RequestState* state_;
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  const std::vector<HandlerFunc>* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;

  mutable std::optional<Values> query_;
  std::optional<std::string> body_;
  std::optional<Values> form_;
  std::unique_ptr<Session> session_;

  int status_ = -1;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_out_;
};

}  // namespace server
