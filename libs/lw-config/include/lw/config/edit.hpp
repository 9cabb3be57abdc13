#pragma once
// ConfigEdit: one change to the configuration file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lw::config {

// The sections an edit can address.
enum class ConfigSection : std::uint8_t {
  TopLevel = 0,   // the keys before the first section header
  SectionV2 = 1,  // [v2]
};

struct ConfigEdit {
  ConfigSection section = ConfigSection::TopLevel;
  std::string key;                   // exactly as the file is to hold it
  std::optional<std::string> value;  // absent: remove the key

  friend bool operator==(const ConfigEdit&, const ConfigEdit&) = default;
};

inline ConfigEdit config_edit_set(ConfigSection section, std::string_view key, std::string_view value) {
  return ConfigEdit{section, std::string(key), std::string(value)};
}
inline ConfigEdit config_edit_remove(ConfigSection section, std::string_view key) {
  return ConfigEdit{section, std::string(key), std::nullopt};
}

}  // namespace lw::config
