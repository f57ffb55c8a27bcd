// Errors as values.
//
// An Error is an immutable, cheaply copied value holding its text, an optional
// identity and the error it wraps. Fixed errors that callers test for are
// made once with Error::Sentinel and compared by identity through Is(), never
// by text:
//
//   inline const base::Error ErrRowNotFound = base::Error::Sentinel("record not found");
//   ...
//   if (base::Is(err, ErrRowNotFound)) ...
//
// Wrap() adds context in the form "context: cause" and keeps the cause
// reachable for Is(). Byte strings throughout the project are std::string.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace base {

class Error {
 public:
  // A plain error with the given text and no identity of its own.
  explicit Error(std::string text);

  // A fixed error value: copies of it are Is() the original.
  static Error Sentinel(std::string text);

  // "context: cause", keeping cause for Is().
  static Error Wrap(std::string_view context, const Error& cause);

  // An error with exactly the given text that still wraps cause (the text
  // usually embeds the cause's text, as a format with %w does).
  static Error WithCause(std::string text, const Error& cause);

  const std::string& message() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps is target (by identity).
  bool Is(const Error& target) const;

  // An error with the given text that carries a typed record (a problem
  // document of a server, the order that failed...), which As<T>() finds
  // again on it or on any error that wraps it.
  template <typename T>
  static Error WithDetail(std::string text, T detail) {
    return Error(std::make_shared<const Node>(
        Node{std::move(text), nullptr, std::make_shared<const T>(std::move(detail)), &typeid(T)}));
  }

  // As WithDetail, keeping cause for Is() as WithCause does.
  template <typename T>
  static Error WithDetail(std::string text, const Error& cause, T detail) {
    return Error(std::make_shared<const Node>(Node{std::move(text), std::make_shared<const Error>(cause),
                                                   std::make_shared<const T>(std::move(detail)), &typeid(T)}));
  }

  // The record of type T carried by this error or the nearest error it
  // wraps that carries one; nullptr when none does.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->node_->detail && *e->node_->detail_type == typeid(T)) {
        return static_cast<const T*>(e->node_->detail.get());
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> detail = nullptr;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(context, cause));
}

}  // namespace base

#define TL_CONCAT_INNER_(a, b) a##b
#define TL_CONCAT_(a, b) TL_CONCAT_INNER_(a, b)

// Returns the error of a Result or Status expression from the enclosing
// function, which must itself return a Result or Status.
#define TL_RETURN_IF_ERROR(expr)                                   \
  do {                                                             \
    auto&& tl_status_ = (expr);                                    \
    if (!tl_status_) return ::base::Fail(std::move(tl_status_).error()); \
  } while (0)

// TL_ASSIGN_OR_RETURN(auto x, F()) declares x from F()'s value or returns
// F()'s error.
#define TL_ASSIGN_OR_RETURN(lhs, expr) \
  TL_ASSIGN_OR_RETURN_IMPL_(TL_CONCAT_(tl_result_, __LINE__), lhs, expr)
#define TL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)             \
  auto tmp = (expr);                                          \
  if (!tmp) return ::base::Fail(std::move(tmp).error());      \
  lhs = std::move(*tmp)

// As TL_ASSIGN_OR_RETURN, but the returned error is wrapped as
// "context: cause".
#define TL_ASSIGN_OR_WRAP(lhs, expr, context) \
  TL_ASSIGN_OR_WRAP_IMPL_(TL_CONCAT_(tl_result_, __LINE__), lhs, expr, context)
#define TL_ASSIGN_OR_WRAP_IMPL_(tmp, lhs, expr, context)          \
  auto tmp = (expr);                                              \
  if (!tmp) return ::base::Fail((context), std::move(tmp).error()); \
  lhs = std::move(*tmp)
