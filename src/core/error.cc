/*
 * Builds and searches the node chains behind Error. Nodes are immutable and share ownership of
 * their cause, so wrapping an error never copies the chain below it. Identity is the address of a
 * node, which Is() looks for from the outermost node inwards.
 */
#include "core/error.h"

#include <ostream>

#include "core/os.h"

namespace quendo {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Node> cause;
  int system_code = 0;
};

namespace {
const std::string& NilText() {
  static const std::string text = "<nil>";
  return text;
}
}  // namespace

Error Error::Fixed(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, 0}));
}

// Adds a node in every case, so wrapping an empty Error still gives an error, one without a cause.
Error Error::Wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, 0}));
}

Error Error::System(std::string_view op, int code) {
  return System(op, code, internal::ErrnoText(code));
}

// The code stays in the inner node with the bare text; the outer node only puts op in front.
Error Error::System(std::string_view op, int code, std::string text) {
  auto inner = std::make_shared<const Node>(Node{std::move(text), nullptr, code});
  if (op.empty()) return Error(std::move(inner));
  return Error(
      std::make_shared<const Node>(Node{std::string(op) + ": " + inner->message, inner, 0}));
}

const std::string& Error::message() const noexcept { return node_ ? node_->message : NilText(); }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

int Error::system_code() const noexcept {
  // Only System() stores a code, and in a node without a cause, so a chain holds at most one.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->system_code != 0) return n->system_code;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) noexcept {
  if (!target.node_) return !err.node_;
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const Error& err) { return out << err.message(); }

bool IsNotFound(const Error& err) noexcept { return internal::IsNotFoundCode(err.system_code()); }

Error Annotate(std::string_view what, const Error& cause) {
  return Error::Wrap(cause, fmt::format("{}: {}", what, cause.message()));
}

}  // namespace quendo
