/*
 * Seeds an in-memory registry with keys, values and errors through the registry object, then
 * checks what comes back through key handles got from open or create. A failed call carries an
 * error code, while a text read that succeeds may still hold no text, so many checks look at two
 * layers. Every test but the last builds its own registry, so nothing carries over between them.
 * The last one asks the shared system registry.
 */
#include "lw/platform/registry.hpp"

#include <gtest/gtest.h>

namespace lw::platform {
namespace {

constexpr auto hkcu = RegistryRoot::current_user;
constexpr auto hklm = RegistryRoot::local_machine;
constexpr std::string_view uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::string_view run_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value's text; nullopt when absent or unreadable.
std::optional<std::string> read(const RegistryKey& key, std::string_view name) {
  // An error and an absent value both become nullopt here, so a test that must tell them apart
  // calls read_text itself.
  auto value = key.read_text(name);
  return value ? *value : std::nullopt;
}

std::error_code io_error() { return std::make_error_code(std::errc::io_error); }

TEST(MemoryRegistry, OpensKeysThatExistUnderTheirRootOnly) {
  MemoryRegistry registry;
  registry.add_key(hkcu, "Software\\xSchedule");
  EXPECT_TRUE(registry.open(hkcu, "Software\\xSchedule"));
  // Nobody added this key by itself: adding a deeper key makes its parents openable too.
  EXPECT_TRUE(registry.open(hkcu, "Software"));
  auto other_root = registry.open(hklm, "Software\\xSchedule");
  ASSERT_FALSE(other_root);
  EXPECT_EQ(other_root.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(registry.open(hkcu, "Software\\xLights"));
}

TEST(MemoryRegistry, NamesIgnoreAsciiCaseAndExtraSeparators) {
  MemoryRegistry registry;
  registry.set_text(hkcu, "Software\\Light-O-Rama\\Shared", "DisplayName", "LOR");
  // Differs from the stored path in letter case, in a doubled separator and in a trailing one; all
  // three must be ignored.
  auto key = registry.open(hkcu, "SOFTWARE\\light-o-rama\\\\shared\\");
  ASSERT_TRUE(key);
  auto value = (*key)->read_text("displayname");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "LOR");
}

TEST(MemoryRegistry, NonAsciiLettersAreComparedExactly) {
  MemoryRegistry registry;
  // Only A to Z fold, so the UTF-8 bytes C3 A9 and C3 89 stay different. The escape \xA9 ends at t
  // because t is no hex digit; a letter from a to f there would be read as part of it.
  registry.add_key(hkcu, "Software\\\xC3\xA9t\xC3\xA9");     // été
  EXPECT_FALSE(registry.open(hkcu, "Software\\\xC3\x89T\xC3\x89"));  // ÉTÉ
}

TEST(MemoryRegistry, ReadTextGivesAbsentTextOrError) {
  MemoryRegistry registry;
  const std::string path = std::string(uninstall) + "\\{A}";
  registry.set_text(hklm, path, "DisplayName", "  EZ Player 0.6  ");
  // The error sits on this one value: the key still opens and its DisplayName still reads.
  registry.set_value_error(hklm, path, "EstimatedSize", io_error());
  auto key = registry.open(hklm, path);
  ASSERT_TRUE(key);

  auto text = (*key)->read_text("DisplayName");
  ASSERT_TRUE(text);
  // The outer spaces survive, so trimming is left to the caller.
  EXPECT_EQ(*text, "  EZ Player 0.6  ");

  auto absent = (*key)->read_text("Publisher");
  // Absence is a success that holds no text, not an error.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto broken = (*key)->read_text("EstimatedSize");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), std::errc::io_error);
  EXPECT_FALSE(broken.error().message().empty());
}

TEST(MemoryRegistry, SubkeysInOrderWithUnreadableEntriesInPlace) {
  MemoryRegistry registry;
  registry.add_key(hkcu, std::string(uninstall) + "\\xLights");
  registry.add_unreadable_subkey(hkcu, uninstall, io_error());
  registry.add_key(hkcu, std::string(uninstall) + "\\EZPlayer");
  // Locked is never added as a key, yet setting its open error is enough to list it, which makes
  // the fourth name below.
  registry.set_open_error(hkcu, std::string(uninstall) + "\\Locked", std::make_error_code(std::errc::permission_denied));

  auto key = registry.open(hkcu, uninstall);
  ASSERT_TRUE(key);
  auto names = (*key)->subkeys();
  // Must stop the test on a mismatch, since the lines below index up to names[3].
  ASSERT_EQ(names.size(), 4u);
  ASSERT_TRUE(names[0]);
  EXPECT_EQ(*names[0], "xLights");
  ASSERT_FALSE(names[1]);
  EXPECT_EQ(names[1].error(), std::errc::io_error);
  ASSERT_TRUE(names[2]);
  EXPECT_EQ(*names[2], "EZPlayer");
  ASSERT_TRUE(names[3]);
  EXPECT_EQ(*names[3], "Locked");

  EXPECT_TRUE((*key)->open("ezplayer"));
  auto locked = (*key)->open("Locked");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), std::errc::permission_denied);
  // A key under one that does not open cannot be reached either.
  EXPECT_FALSE(registry.open(hkcu, std::string(uninstall) + "\\Locked\\Inner"));
}

TEST(MemoryRegistry, EmptyKeyHasNoSubkeys) {
  MemoryRegistry registry;
  registry.add_key(hklm, "Software\\WOW6432Node");
  auto key = registry.open(hklm, "Software\\WOW6432Node");
  ASSERT_TRUE(key);
  EXPECT_TRUE((*key)->subkeys().empty());
}

TEST(MemoryRegistry, CreateWriteAndDeleteAValue) {
  MemoryRegistry registry;
  // Nothing was seeded, so create has to make the key, and the handle it returns must accept
  // writes.
  auto key = registry.create(hkcu, run_key);
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE((*key)->set_text("Lumenweft Connector", "\"/opt/lw/connector\""));
  EXPECT_EQ(registry.text(hkcu, run_key, "Lumenweft Connector"), "\"/opt/lw/connector\"");

  // Another handle sees the write.
  auto reader = registry.open(hkcu, run_key);
  ASSERT_TRUE(reader);
  EXPECT_EQ(read(**reader, "lumenweft connector"), "\"/opt/lw/connector\"");

  ASSERT_TRUE((*key)->delete_value("Lumenweft Connector"));
  EXPECT_EQ(registry.text(hkcu, run_key, "Lumenweft Connector"), std::nullopt);
  // Deleting a value that is already gone is an error, so a caller that only wants it gone must
  // accept this code.
  auto again = (*key)->delete_value("Lumenweft Connector");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::no_such_file_or_directory);
}

TEST(MemoryRegistry, KeyOpenedForReadingRefusesWrites) {
  MemoryRegistry registry;
  registry.set_text(hkcu, run_key, "Other", "x");
  auto key = registry.open(hkcu, run_key, RegistryAccess::read);
  ASSERT_TRUE(key);
  auto written = (*key)->set_text("Lumenweft Connector", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::permission_denied);
  EXPECT_FALSE((*key)->delete_value("Other"));
  // Looks past the handle at the stored value, to prove that the refused delete changed nothing.
  EXPECT_EQ(registry.text(hkcu, run_key, "Other"), "x");
}

TEST(MemoryRegistry, DeniedWritesFailCreateAndWritableOpen) {
  MemoryRegistry registry;
  registry.deny_writes(hkcu, run_key, std::make_error_code(std::errc::permission_denied));
  auto created = registry.create(hkcu, run_key);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), std::errc::permission_denied);
  EXPECT_FALSE(registry.open(hkcu, run_key, RegistryAccess::read_write));
  // Denial blocks writing without hiding the key: it still opens for reading.
  EXPECT_TRUE(registry.open(hkcu, run_key, RegistryAccess::read));
}

TEST(MemoryRegistry, KeysOutliveTheRegistry) {
  std::unique_ptr<RegistryKey> key;
  {
    MemoryRegistry registry;
    registry.set_text(hkcu, "Software\\A", "v", "1");
    // The handle is moved out before the registry is destroyed at the closing brace, so it must
    // itself keep alive the data it reads afterwards.
    key = std::move(*registry.open(hkcu, "Software\\A"));
  }
  EXPECT_EQ(read(*key, "v"), "1");
}

TEST(SystemRegistry, HoldsNoPlayerKeys) {
  Registry& registry = system_registry();
  EXPECT_FALSE(registry.open(hkcu, "Software\\xSchedule"));
  // Windows itself has this key, so the check holds only where the system registry does not reach
  // a real Windows one.
  EXPECT_FALSE(registry.open(hklm, uninstall));
}

}  // namespace
}  // namespace lw::platform
