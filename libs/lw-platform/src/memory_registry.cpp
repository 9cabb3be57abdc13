/*
 * Keeps a registry-like tree of keys and text values in memory, with errors that can be planted on
 * keys and values. Callers open or create a key through MemoryRegistry and get a MemoryKey, which
 * points at a node of the tree; the remaining methods set up or inspect the tree directly and
 * ignore planted open and write errors. They all share one State, whose mutex is not recursive:
 * the public methods that touch the tree take it, and the helpers in State expect it to be held
 * already.
 */
#include "lw/platform/registry.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "lw/core/text.hpp"

namespace lw::platform {
namespace {

bool same_name(std::string_view a, std::string_view b) { return core::ascii_iequals(a, b); }

// Empty parts are dropped, so `\Software\\App\` gives Software and App, and an empty path gives no
// parts, which callers treat as the starting node itself. The parts are views into `path` and must
// not outlive it.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto cut = path.find('\\');
    const std::string_view part = path.substr(0, cut);
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return parts;
}

std::error_code not_found() { return std::make_error_code(std::errc::no_such_file_or_directory); }

struct Value {
  std::string name;
  // Either the text or the error that reading this value reports.
  std::expected<std::string, std::error_code> data;
};

struct Node {
  std::string name;
  std::error_code open_error;    // set: listed, but opening fails
  std::error_code list_error;    // set: an unreadable entry in the parent's list
  std::error_code write_error;   // set: opening for writing fails
  std::vector<std::unique_ptr<Node>> children;  // nodes are never removed, so pointers stay valid
  std::vector<Value> values;

  // Skips entries with a list_error: they have no name and can be neither opened nor extended.
  Node* child(std::string_view child_name) {
    for (auto& c : children) {
      if (!c->list_error && same_name(c->name, child_name)) return c.get();
    }
    return nullptr;
  }
  // The pointer holds only until `values` next grows or shrinks, so it is used under the same lock
  // and not kept.
  Value* value(std::string_view value_name) {
    for (auto& v : values) {
      if (same_name(v.name, value_name)) return &v;
    }
    return nullptr;
  }
};

}  // namespace

struct MemoryRegistry::State {
  std::mutex mutex;
  Node current_user;
  Node local_machine;

  Node& root(RegistryRoot which) { return which == RegistryRoot::current_user ? current_user : local_machine; }

  // Lock held. Follows an existing path; the nodes on the way must open.
  std::expected<Node*, std::error_code> find(Node& from, std::string_view path, RegistryAccess access) {
    Node* node = &from;
    for (std::string_view part : split_path(path)) {
      node = node->child(part);
      if (node == nullptr) return std::unexpected(not_found());
      if (node->open_error) return std::unexpected(node->open_error);
    }
    // write_error counts for the last node only; a key below a write-denied one can still be
    // opened for writing.
    if (access == RegistryAccess::read_write && node->write_error) return std::unexpected(node->write_error);
    return node;
  }

  // Lock held. Creates what is missing.
  Node& make(Node& from, std::string_view path) {
    Node* node = &from;
    for (std::string_view part : split_path(path)) {
      Node* next = node->child(part);
      if (next == nullptr) {
        node->children.push_back(std::make_unique<Node>());
        next = node->children.back().get();
        next->name = std::string(part);
      }
      node = next;
    }
    return *node;
  }
};

namespace {

// The shared State keeps the tree alive, so a key stays usable after its MemoryRegistry is
// destroyed. Access is fixed when the key is opened: an open_error or write_error set later does
// not affect it.
class MemoryKey final : public RegistryKey {
 public:
  MemoryKey(std::shared_ptr<MemoryRegistry::State> state, Node* node, RegistryAccess access)
      : state_(std::move(state)), node_(node), access_(access) {}

  std::vector<std::expected<std::string, std::error_code>> subkeys() const override {
    std::lock_guard lock(state_->mutex);
    std::vector<std::expected<std::string, std::error_code>> out;
    for (const auto& child : node_->children) {
      if (child->list_error) {
        out.push_back(std::unexpected(child->list_error));
      } else {
        out.push_back(child->name);
      }
    }
    return out;
  }

  std::expected<std::unique_ptr<RegistryKey>, std::error_code> open(std::string_view path,
                                                                   RegistryAccess access) const override {
    std::lock_guard lock(state_->mutex);
    // The path is relative to this key, and the access asked for is checked against the target's
    // write_error, not against this key's own access.
    auto node = state_->find(*node_, path, access);
    if (!node) return std::unexpected(node.error());
    return std::make_unique<MemoryKey>(state_, *node, access);
  }

  // A missing value is nullopt, not an error; an error means the value exists but was planted as
  // unreadable.
  TextRead read_text(std::string_view name) const override {
    std::lock_guard lock(state_->mutex);
    const Value* value = node_->value(name);
    if (value == nullptr) return std::nullopt;
    if (!value->data) return std::unexpected(value->data.error());
    return *value->data;
  }

  std::expected<void, std::error_code> set_text(std::string_view name, std::string_view text) override {
    if (access_ != RegistryAccess::read_write) {
      return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    std::lock_guard lock(state_->mutex);
    if (Value* value = node_->value(name)) {
      // Replaces a planted read error as well, and keeps the spelling the name was first stored
      // with.
      value->data = std::string(text);
    } else {
      node_->values.push_back(Value{std::string(name), std::string(text)});
    }
    return {};
  }

  std::expected<void, std::error_code> delete_value(std::string_view name) override {
    if (access_ != RegistryAccess::read_write) {
      return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    std::lock_guard lock(state_->mutex);
    auto it = std::ranges::find_if(node_->values, [&](const Value& v) { return same_name(v.name, name); });
    if (it == node_->values.end()) return std::unexpected(not_found());
    node_->values.erase(it);
    return {};
  }

 private:
  std::shared_ptr<MemoryRegistry::State> state_;
  Node* node_;
  RegistryAccess access_;
};

}  // namespace

MemoryRegistry::MemoryRegistry() : state_(std::make_shared<State>()) {}
MemoryRegistry::~MemoryRegistry() = default;

std::expected<std::unique_ptr<RegistryKey>, std::error_code> MemoryRegistry::open(RegistryRoot root,
                                                                                std::string_view path,
                                                                                RegistryAccess access) const {
  std::lock_guard lock(state_->mutex);
  auto node = state_->find(state_->root(root), path, access);
  if (!node) return std::unexpected(node.error());
  return std::make_unique<MemoryKey>(state_, *node, access);
}

std::expected<std::unique_ptr<RegistryKey>, std::error_code> MemoryRegistry::create(RegistryRoot root,
                                                                                  std::string_view path) {
  std::lock_guard lock(state_->mutex);
  // Keys on the way that exist but do not open, or refuse writing, stop the creation.
  Node* node = &state_->root(root);
  for (std::string_view part : split_path(path)) {
    Node* next = node->child(part);
    if (next == nullptr) {
      // From the first missing part on, every further part is missing too, and new nodes carry no
      // errors. An error is therefore returned only before anything was created, and a failed
      // create() leaves the tree unchanged.
      next = &state_->make(*node, part);
    } else if (next->open_error) {
      return std::unexpected(next->open_error);
    }
    node = next;
  }
  if (node->write_error) return std::unexpected(node->write_error);
  return std::make_unique<MemoryKey>(state_, node, RegistryAccess::read_write);
}

void MemoryRegistry::add_key(RegistryRoot root, std::string_view path) {
  std::lock_guard lock(state_->mutex);
  state_->make(state_->root(root), path);
}

// Unlike a key's set_text(), this creates missing keys and writes even where write_error is set.
void MemoryRegistry::set_text(RegistryRoot root, std::string_view path, std::string_view name,
                              std::string_view value) {
  std::lock_guard lock(state_->mutex);
  Node& node = state_->make(state_->root(root), path);
  if (Value* existing = node.value(name)) {
    existing->data = std::string(value);
  } else {
    node.values.push_back(Value{std::string(name), std::string(value)});
  }
}

// Overwrites any text the value had; reads then report `error` until a text is set or the value is
// deleted.
void MemoryRegistry::set_value_error(RegistryRoot root, std::string_view path, std::string_view name,
                                     std::error_code error) {
  std::lock_guard lock(state_->mutex);
  Node& node = state_->make(state_->root(root), path);
  if (Value* existing = node.value(name)) {
    existing->data = std::unexpected(error);
  } else {
    node.values.push_back(Value{std::string(name), std::unexpected(error)});
  }
}

// Creates the key if needed. subkeys() still lists it, but no path leading to or through it opens,
// since find() and create() check each node on the way. An empty error code lifts this.
void MemoryRegistry::set_open_error(RegistryRoot root, std::string_view path, std::error_code error) {
  std::lock_guard lock(state_->mutex);
  state_->make(state_->root(root), path).open_error = error;
}

// Each call appends another nameless entry; subkeys() returns its error in place of a name.
void MemoryRegistry::add_unreadable_subkey(RegistryRoot root, std::string_view path, std::error_code error) {
  std::lock_guard lock(state_->mutex);
  Node& parent = state_->make(state_->root(root), path);
  parent.children.push_back(std::make_unique<Node>());
  parent.children.back()->list_error = error;
}

void MemoryRegistry::deny_writes(RegistryRoot root, std::string_view path, std::error_code error) {
  std::lock_guard lock(state_->mutex);
  state_->make(state_->root(root), path).write_error = error;
}

// Walks the nodes itself instead of using find(), so it sees values below keys that refuse to
// open. A missing key, a missing value and an unreadable value all give nullopt.
std::optional<std::string> MemoryRegistry::text(RegistryRoot root, std::string_view path,
                                                std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  Node* node = &state_->root(root);
  for (std::string_view part : split_path(path)) {
    node = node->child(part);
    if (node == nullptr) return std::nullopt;
  }
  const Value* value = node->value(name);
  if (value == nullptr || !value->data) return std::nullopt;
  return *value->data;
}

}  // namespace lw::platform
