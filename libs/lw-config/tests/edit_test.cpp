/*
 * Checks that an edit keeps its own copy of the key and value texts, and that a remove edit is one
 * whose optional value is unset.
 */
#include "lw/config/edit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw::config {
namespace {

TEST(ConfigEdit, ConstructorsCopyTheTexts) {
  std::string key = "web_port";
  std::string value = "8089";
  const ConfigEdit set = config_edit_set(ConfigSection::SectionV2, key, value);
  key = "changed";
  value = "changed";
  EXPECT_EQ(set.section, ConfigSection::SectionV2);
  EXPECT_EQ(set.key, "web_port");
  EXPECT_EQ(set.value, "8089");

  const ConfigEdit remove = config_edit_remove(ConfigSection::TopLevel, "Interface");
  EXPECT_EQ(remove.section, ConfigSection::TopLevel);
  EXPECT_EQ(remove.key, "Interface");
  EXPECT_EQ(remove.value, std::nullopt);
  // Pins the enumerator's number, so reordering ConfigSection fails here.
  EXPECT_EQ(static_cast<int>(ConfigSection::SectionV2), 1);
}

}  // namespace
}  // namespace lw::config
