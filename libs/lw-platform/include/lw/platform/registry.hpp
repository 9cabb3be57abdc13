#pragma once
// A hierarchical key-value store in the shape of the Windows registry: keys
// under two roots, named by backslash-separated paths, holding subkeys and
// named text values. Names compare without regard to ASCII letter case.
//
// On Windows it would be the registry itself. Elsewhere there is no such
// store: the system registry is an empty in-memory one, and tests fill a
// MemoryRegistry with what a machine would hold.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lw::platform {

enum class RegistryRoot { current_user, local_machine };

enum class RegistryAccess { read, read_write };

// A value read as text: nullopt when the key has no value of that name, the
// text when it has one, an error when it is there but cannot be read as text
// (message() gives its text).
using TextRead = std::expected<std::optional<std::string>, std::error_code>;

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // The subkeys' names in the store's order; an entry that cannot be read is
  // an error in its place.
  virtual std::vector<std::expected<std::string, std::error_code>> subkeys() const = 0;

  // A subkey by relative path; no_such_file_or_directory when there is none.
  [[nodiscard]] virtual std::expected<std::unique_ptr<RegistryKey>, std::error_code> open(
      std::string_view path, RegistryAccess access = RegistryAccess::read) const = 0;

  virtual TextRead read_text(std::string_view name) const = 0;

  // permission_denied on a key opened for reading only.
  [[nodiscard]] virtual std::expected<void, std::error_code> set_text(std::string_view name, std::string_view value) = 0;
  // no_such_file_or_directory when there is no such value.
  [[nodiscard]] virtual std::expected<void, std::error_code> delete_value(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // An existing key; no_such_file_or_directory when there is none.
  [[nodiscard]] virtual std::expected<std::unique_ptr<RegistryKey>, std::error_code> open(
      RegistryRoot root, std::string_view path, RegistryAccess access = RegistryAccess::read) const = 0;
  // Opens the key for writing, creating it and missing parents.
  [[nodiscard]] virtual std::expected<std::unique_ptr<RegistryKey>, std::error_code> create(RegistryRoot root,
                                                                             std::string_view path) = 0;
};

// The store in memory. Thread-safe; keys opened from it stay valid as long as
// any of them or the registry lives. Subkeys are listed in the order they were
// first added. Besides the Registry interface it has setters that build a
// machine's contents, faults included, for tests.
class MemoryRegistry final : public Registry {
 public:
  MemoryRegistry();
  ~MemoryRegistry() override;

  [[nodiscard]] std::expected<std::unique_ptr<RegistryKey>, std::error_code> open(
      RegistryRoot root, std::string_view path, RegistryAccess access = RegistryAccess::read) const override;
  [[nodiscard]] std::expected<std::unique_ptr<RegistryKey>, std::error_code> create(RegistryRoot root,
                                                                     std::string_view path) override;

  // Creates the key and its missing parents.
  void add_key(RegistryRoot root, std::string_view path);
  // Creates the key when needed and sets the value.
  void set_text(RegistryRoot root, std::string_view path, std::string_view name, std::string_view value);
  // The value exists but reading it gives `error` (a value of another type, say).
  void set_value_error(RegistryRoot root, std::string_view path, std::string_view name, std::error_code error);
  // The key is listed by its parent but opening it gives `error`.
  void set_open_error(RegistryRoot root, std::string_view path, std::error_code error);
  // Adds an entry to the key's subkey list that cannot be read.
  void add_unreadable_subkey(RegistryRoot root, std::string_view path, std::error_code error);
  // Opening the key for writing, or creating it, gives `error`.
  void deny_writes(RegistryRoot root, std::string_view path, std::error_code error);

  // The value as stored, for assertions: nullopt when absent or an error.
  std::optional<std::string> text(RegistryRoot root, std::string_view path, std::string_view name) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The registry of this system. On Linux: an empty MemoryRegistry shared by
// the process, so every key is absent and writes last until the process ends.
Registry& system_registry();

}  // namespace lw::platform
