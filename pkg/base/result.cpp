/*
 * Builds Error nodes and walks their cause chains; Sentinel makes a fresh node just as the plain
 * constructor does, and Wrap links the cause under a "context: cause" text.
 */
#include "pkg/base/result.h"

namespace base {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Identity is the node pointer: copies share it, equal texts do not.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace base
