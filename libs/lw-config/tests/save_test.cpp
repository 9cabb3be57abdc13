#include "lw/config/save.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lw/config/config.hpp"
#include "lw/core/own_files.hpp"
#include "temp_dir.hpp"

namespace lw::config {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class Save : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "plugin.fpp-lumenweft"; }
  // Another program's hold on the configuration folder's save lock, until
  // the returned descriptor goes.
  lw::core::UniqueFd hold_folder_lock() const {
    lw::core::UniqueFd holder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(holder.valid());
    EXPECT_EQ(::flock(holder.get(), LOCK_EX), 0);
    return holder;
  }
  TempDir dir_;
};

std::vector<ConfigEdit> edits(std::initializer_list<ConfigEdit> list) { return list; }

TEST_F(Save, LfFileStaysLfAndKeyMovesToTheEnd) {
  write_bytes(file(), "Token=t\nLogLevel=INFO\n\n[v2]\nplayer=fpp\nweb_port=80\n");
  ASSERT_TRUE(update_config_file(file(), edits({config_edit_set(ConfigSection::SectionV2, "player", "lor"),
                                                config_edit_set(ConfigSection::TopLevel, "Interface", "eth0")})));
  EXPECT_EQ(read_bytes(file()), "Token=t\nLogLevel=INFO\nInterface=eth0\n\n[v2]\nweb_port=80\nplayer=lor\n");
}

TEST_F(Save, OneCrlfAnywhereMakesTheWholeFileCrlf) {
  write_bytes(file(), "Token=t\n[v2]\r\nplayer=fpp\n");
  ASSERT_TRUE(set_top_level_setting(file(), "LogLevel", "WARN"));
  EXPECT_EQ(read_bytes(file()), "Token=t\r\nLogLevel=WARN\r\n\r\n[v2]\r\nplayer=fpp\r\n");
}

TEST_F(Save, NewFileInMissingFolderIsCrlfAndPrivate) {
  const std::filesystem::path nested = dir_.path() / "a" / "b" / "plugin.fpp-lumenweft";
  ASSERT_TRUE(update_config_file(nested, edits({config_edit_set(ConfigSection::SectionV2, "web_port", "8090")})));
  EXPECT_EQ(read_bytes(nested), "[v2]\r\nweb_port=8090\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(nested.string() + ".tmp-write"));
}

TEST_F(Save, ExistingModeIsKept) {
  write_bytes(file(), "Token=t\n");
  std::filesystem::permissions(file(), std::filesystem::perms(0640));
  ASSERT_TRUE(set_top_level_setting(file(), "V2", "0"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Save, V2SectionAppendedAfterLastSectionWithBlankLine) {
  write_bytes(file(), "Token=t\n[mine]\nx=1\n");
  ASSERT_TRUE(set_v2_settings(file(), std::vector<std::pair<std::string, std::string>>{{"device_token", "dt"},
                                                                                       {"display_id", "d1"}}));
  EXPECT_EQ(read_bytes(file()), "Token=t\n\n[mine]\nx=1\n\n[v2]\ndevice_token=dt\ndisplay_id=d1\n");
}

TEST_F(Save, RemovingOnlyV2KeyLeavesBareHeader) {
  write_bytes(file(), "Token=t\n\n[v2]\nplayer=fpp\n");
  ASSERT_TRUE(update_config_file(file(), edits({config_edit_remove(ConfigSection::SectionV2, "player")})));
  EXPECT_EQ(read_bytes(file()), "Token=t\n[v2]\n");
}

TEST_F(Save, CommentsBomQuotesAndColonsAreNormalised) {
  write_bytes(file(), "\xEF\xBB\xBF; comment\nToken = \"t\"\n\n# more\n[v2]\nplayer : lor\nshow_dir=\"  padded  \"\n");
  ASSERT_TRUE(remove_top_level_setting(file(), "Interface"));
  EXPECT_EQ(read_bytes(file()), "Token=t\n\n[v2]\nplayer=lor\nshow_dir=\"  padded  \"\n");
  const auto back = read_config(file());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->show_dir, std::filesystem::path("  padded  "));
}

TEST_F(Save, FlattenedFileIsWrittenBackIntoSections) {
  write_bytes(file(), "Token=t\r\n[v2]=\"\"\r\nplayer=fpp\r\n[audience]=\r\nplaylist=P\r\n");
  ASSERT_TRUE(set_top_level_setting(file(), "LogLevel", "INFO"));
  EXPECT_EQ(read_bytes(file()), "Token=t\r\nLogLevel=INFO\r\n\r\n[v2]\r\nplayer=fpp\r\n\r\n[audience]\r\nplaylist=P\r\n");
}

TEST_F(Save, BlankDeviceTokenDisappearsOnAnySave) {
  write_bytes(file(), "[v2]\ndevice_token=  \nplayer=lor\n");
  ASSERT_TRUE(set_top_level_setting(file(), "V2", "1"));
  EXPECT_EQ(read_bytes(file()), "V2=1\n\n[v2]\nplayer=lor\n");
}

TEST_F(Save, ValueThatWouldNotReadBackIsQuoted) {
  write_bytes(file(), "Token=t\n");
  ASSERT_TRUE(update_config_file(file(), edits({config_edit_set(ConfigSection::SectionV2, "show_dir", " C:\\Shows\\ "),
                                                config_edit_set(ConfigSection::SectionV2, "channel", "\"beta\"")})));
  EXPECT_EQ(read_bytes(file()), "Token=t\n\n[v2]\nshow_dir=\" C:\\Shows\\ \"\nchannel=\"\"beta\"\"\n");
  const auto back = read_config(file());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->show_dir, std::filesystem::path(" C:\\Shows\\ "));
}

TEST_F(Save, EmptyListsTouchNothing) {
  const std::filesystem::path nested = dir_.path() / "never" / "plugin.fpp-lumenweft";
  EXPECT_TRUE(update_config_file(nested, {}));
  EXPECT_TRUE(set_v2_settings(nested, {}));
  EXPECT_FALSE(std::filesystem::exists(nested.parent_path()));
}

// Every refusal leaves the file byte-identical.
struct RefusalCase {
  const char* name;
  std::string before;
  std::function<std::expected<void, ConfigWarning>(const std::filesystem::path&)> save;
  std::function<bool(const ConfigWarning&)> expected;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SaveRefusal : public Save, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SaveRefusal, LeavesFileByteIdentical) {
  const RefusalCase& c = GetParam();
  write_bytes(file(), c.before);
  const auto result = c.save(file());
  ASSERT_FALSE(result);
  EXPECT_TRUE(c.expected(result.error())) << display_config_warning(result.error());
  EXPECT_TRUE(read_bytes(file()) == c.before) << "the file changed";
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp-write"));
}

template <class T>
std::function<bool(const ConfigWarning&)> is() {
  return [](const ConfigWarning& w) { return std::holds_alternative<T>(w); };
}

// Refused with the length the file would have had, past the reader's cap.
std::function<bool(const ConfigWarning&)> is_too_long() {
  return [](const ConfigWarning& w) {
    const auto* too_long = std::get_if<warning::TooLong>(&w);
    return too_long != nullptr && too_long->bytes > kMaxConfigBytes;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SaveRefusal,
    ::testing::Values(
        RefusalCase{"TokenEditIsNotASetting", "Token=t\n",
                    [](const auto& p) {
                      return update_config_file(p, edits({config_edit_set(ConfigSection::TopLevel, "token", "x")}));
                    },
                    is<warning::NotASetting>()},
        RefusalCase{"DeviceTokenEditIsNotASetting", "Token=t\n",
                    [](const auto& p) {
                      return update_config_file(p, edits({config_edit_set(ConfigSection::SectionV2, "DEVICE_TOKEN", "x")}));
                    },
                    is<warning::NotASetting>()},
        RefusalCase{"LineBreakInValue", "Token=t\n",
                    [](const auto& p) {
                      return update_config_file(p, edits({config_edit_set(ConfigSection::SectionV2, "player", "a\nb=c")}));
                    },
                    [](const ConfigWarning& w) {
                      return std::holds_alternative<warning::LineBreakInValue>(w) &&
                             std::get<warning::LineBreakInValue>(w).key == "player";
                    }},
        RefusalCase{"CarriageReturnInToken", "Token=t\n",
                    [](const auto& p) -> std::expected<void, ConfigWarning> {
                      auto r = save_credentials(p, "abc\r", std::nullopt);
                      if (!r) return std::unexpected(r.error());
                      return {};
                    },
                    is<warning::LineBreakInValue>()},
        RefusalCase{"TopLevelValueNotUtf8", "Token=t\n",
                    [](const auto& p) { return set_top_level_setting(p, "Interface", "eth\xff"); },
                    is<warning::NotUtf8>()},
        RefusalCase{"KeyNotUtf8", "Token=t\n",
                    [](const auto& p) { return set_top_level_setting(p, "Inter\xff" "ace", "eth0"); },
                    is<warning::NotUtf8>()},
        RefusalCase{"V2ValueNotUtf8", "Token=t\n[v2]\nplayer=fpp\n",
                    [](const auto& p) {
                      return set_v2_settings(p, std::vector<std::pair<std::string, std::string>>{{"show_dir", "/s\xc3("}});
                    },
                    is<warning::NotUtf8>()},
        RefusalCase{"EditValueNotUtf8", "Token=t\n",
                    [](const auto& p) {
                      return update_config_file(p, edits({config_edit_set(ConfigSection::SectionV2, "player", "\xed\xa0\x80")}));
                    },
                    is<warning::NotUtf8>()},
        RefusalCase{"CredentialNotUtf8", "Token=t\n",
                    [](const auto& p) -> std::expected<void, ConfigWarning> {
                      auto r = save_credentials(p, "tok\x80" "en", std::nullopt);
                      if (!r) return std::unexpected(r.error());
                      return {};
                    },
                    is<warning::NotUtf8>()},
        RefusalCase{"KeyWithSeparator", "Token=t\n",
                    [](const auto& p) { return set_top_level_setting(p, "a=b", "1"); }, is<warning::NotASetting>()},
        RefusalCase{"KeyThatWouldReadAsHeader", "Token=t\n",
                    [](const auto& p) { return set_top_level_setting(p, "[v2]", "1"); }, is<warning::NotASetting>()},
        RefusalCase{"NewTextFailsLint", "Token=t\n",
                    [](const auto& p) {
                      return set_v2_settings(p, std::vector<std::pair<std::string, std::string>>{{"Player", "lor"}});
                    },
                    is<warning::KeyCase>()},
        RefusalCase{"OldTextFailsLint", "Token=t\n[V2]\nplayer=lor\n",
                    [](const auto& p) { return set_top_level_setting(p, "LogLevel", "INFO"); },
                    is<warning::SectionCase>()},
        RefusalCase{"OldTextFailsReader", "Token=t\n[v2=x\n",
                    [](const auto& p) { return set_top_level_setting(p, "LogLevel", "INFO"); },
                    is<warning::Parse>()},
        RefusalCase{"TokenPastTheReadersCap", "Token=t\n",
                    [](const auto& p) -> std::expected<void, ConfigWarning> {
                      auto r = save_credentials(p, std::string(1'500'000, 'a'), std::nullopt);
                      if (!r) return std::unexpected(r.error());
                      return {};
                    },
                    is_too_long()},
        RefusalCase{"InterfacePastTheReadersCap", "Token=t\n",
                    [](const auto& p) { return set_top_level_setting(p, "Interface", std::string(1'200'000, 'e')); },
                    is_too_long()},
        // Each edit small, the file already near the cap: the whole text counts.
        RefusalCase{"FileGrowsPastTheReadersCap", "Token=t\nInterface=" + std::string(kMaxConfigBytes - 30, 'e') + "\n",
                    [](const auto& p) { return set_top_level_setting(p, "LogLevel", "INFO"); }, is_too_long()},
        RefusalCase{"OldTextNotUtf8", "Token=\xC3(\n",
                    [](const auto& p) { return set_top_level_setting(p, "LogLevel", "INFO"); },
                    [](const ConfigWarning& w) {
                      return is_io_failure(w) &&
                             std::get<warning::Read>(w).error == make_error_code(ConfigErrc::not_utf8);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Two processes saving at once: each save holds the folder's lock from its read
// to its rename, so neither truncates the other's temp file and no edit of
// either is lost.
TEST_F(Save, TwoProcessesSavingAtOnceLoseNothing) {
  write_bytes(file(), "Token=t\n");
  constexpr int kSaves = 60;
  auto saver = [&](char who) {
    int failures = 0;
    for (int i = 0; i < kSaves; ++i)
      if (!set_top_level_setting(file(), std::string(1, who) + std::to_string(i), "v")) ++failures;
    return failures;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(saver('B'));
  const int parent_failures = saver('A');
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that failed in the child";
  EXPECT_EQ(parent_failures, 0);

  const std::string text = read_bytes(file());
  EXPECT_NE(text.find("Token=t"), std::string::npos) << text;
  for (char who : {'A', 'B'})
    for (int i = 0; i < kSaves; ++i)
      EXPECT_NE(text.find(std::string(1, who) + std::to_string(i) + "=v"), std::string::npos)
          << who << i << " is missing";
}

// Another program holds the folder's save lock and keeps it: a save gives
// up after its bounded wait with words the page can show, saves queued
// behind it give up at once, a stop ends the wait, and the file is never
// touched meanwhile. Once the holder lets go, saves go through again.
TEST_F(Save, AnotherProgramsLockFailsTheSaveInBoundedTime) {
  write_bytes(file(), "Token=t\n");
  lw::core::UniqueFd holder = hold_folder_lock();
  SaveOptions options;
  options.lock_wait = std::chrono::seconds(3);
  const auto first = set_top_level_setting(file(), "LogLevel", "DEBUG", options);
  ASSERT_FALSE(first);
  EXPECT_EQ(display_config_warning(first.error()),
            "failed to read config: another program is changing the settings file; try again");
  // Queued behind the first: no wait of their own. Five waits would be 15 s.
  const auto queued_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    const auto queued = set_top_level_setting(file(), "LogLevel", "DEBUG", options);
    ASSERT_FALSE(queued);
    EXPECT_EQ(std::get<warning::Read>(queued.error()).error, make_error_code(ConfigErrc::folder_locked));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - queued_from, std::chrono::seconds(5));
  EXPECT_EQ(read_bytes(file()), "Token=t\n");
  holder.reset();
  options.lock_wait = std::chrono::milliseconds(200);
  ASSERT_TRUE(set_top_level_setting(file(), "LogLevel", "DEBUG", options));
  EXPECT_EQ(read_bytes(file()), "Token=t\nLogLevel=DEBUG\n");
}

TEST_F(Save, AStopEndsTheWaitForAnotherProgramsLock) {
  write_bytes(file(), "Token=t\n");
  lw::core::UniqueFd holder = hold_folder_lock();
  SaveOptions options;
  options.lock_wait = std::chrono::seconds(30);
  options.stopping = [] { return true; };
  const auto started = std::chrono::steady_clock::now();
  const auto stopped = set_top_level_setting(file(), "LogLevel", "DEBUG", options);
  holder.reset();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(std::get<warning::Read>(stopped.error()).error, std::errc::operation_canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "far from the 30 s wait";
  EXPECT_EQ(read_bytes(file()), "Token=t\n");
}

// In a folder that other users may write, the configuration is never read
// or saved through a link: another user could have planted it.
TEST_F(Save, ALinkInAFolderOthersMayWriteIsNeitherReadNorSaved) {
  const std::filesystem::path open = dir_.path() / "open";
  std::filesystem::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  write_bytes(dir_.path() / "victim", "LogLevel=INFO\n");
  ASSERT_EQ(::chmod((dir_.path() / "victim").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir_.path() / "victim", open / "plugin.fpp-lumenweft");
  const std::string refusal =
      "failed to read config: a symbolic link in a folder that other users may change is where the file should be; "
      "left alone";
  const auto read = read_config(open / "plugin.fpp-lumenweft");
  ASSERT_FALSE(read);
  EXPECT_EQ(display_config_warning(read.error()), refusal);
  const auto saved = set_top_level_setting(open / "plugin.fpp-lumenweft", "LogLevel", "DEBUG");
  ASSERT_FALSE(saved);
  EXPECT_EQ(display_config_warning(saved.error()), refusal);
  EXPECT_EQ(read_bytes(dir_.path() / "victim"), "LogLevel=INFO\n");
  EXPECT_TRUE(std::filesystem::is_symlink(open / "plugin.fpp-lumenweft"));
}

TEST_F(Save, TempPathOccupiedByFolderFailsWithReadAndKeepsFile) {
  write_bytes(file(), "Token=t\n");
  std::filesystem::create_directory(file().string() + ".tmp-write");
  const auto result = set_top_level_setting(file(), "LogLevel", "INFO");
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_io_failure(result.error()));
  EXPECT_EQ(read_bytes(file()), "Token=t\n");
}

TEST_F(Save, FolderInPlaceOfFileFailsWithRead) {
  std::filesystem::create_directory(file());
  const auto result = set_top_level_setting(file(), "LogLevel", "INFO");
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_io_failure(result.error()));
}

TEST_F(Save, FileInPlaceOfFolderFailsWithRead) {
  write_bytes(dir_.path() / "blocker", "x");
  const auto result = set_top_level_setting(dir_.path() / "blocker" / "plugin.fpp-lumenweft", "LogLevel", "INFO");
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_io_failure(result.error()));
}

TEST_F(Save, WriteNewConfigOnlyForAMissingFile) {
  const auto created = write_new_config(file(), edits({config_edit_set(ConfigSection::TopLevel, "LogLevel", "INFO"),
                                                       config_edit_set(ConfigSection::SectionV2, "player", "lor")}));
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(read_bytes(file()), "LogLevel=INFO\r\n\r\n[v2]\r\nplayer=lor\r\n");

  write_bytes(file(), "");
  const auto again = write_new_config(file(), edits({config_edit_set(ConfigSection::TopLevel, "LogLevel", "WARN")}));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_bytes(file()), "");

  const auto refused = write_new_config(dir_.path() / "other", edits({config_edit_set(ConfigSection::TopLevel, "Token", "x")}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "other"));
}

struct CredentialCase {
  const char* name;
  std::string before;
  std::optional<std::string> connector_id;
  std::optional<std::string> previous;
  std::string after;
};
void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class SaveCredentials : public Save, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(SaveCredentials, TokenAndDeviceToken) {
  const CredentialCase& c = GetParam();
  write_bytes(file(), c.before);
  const auto result = save_credentials(file(), " tok ", c.connector_id);
  ASSERT_TRUE(result) << display_config_warning(result.error());
  EXPECT_EQ(*result, c.previous);
  EXPECT_EQ(read_bytes(file()), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, SaveCredentials,
    ::testing::Values(
        CredentialCase{"NewIdDropsDeviceToken", "Token=old\n[v2]\nconnector_id= c1 \ndevice_token=dt\nplayer=lor\n",
                       " c2 ", "c1", "Token=\" tok \"\n\n[v2]\nplayer=lor\nconnector_id=c2\n"},
        CredentialCase{"SameIdAfterTrimKeepsDeviceToken", "[v2]\nconnector_id=c1\ndevice_token=dt\n", "c1  ",
                       std::nullopt, "Token=\" tok \"\n\n[v2]\nconnector_id=c1\ndevice_token=dt\n"},
        CredentialCase{"NoStoredIdKeepsDeviceToken", "[v2]\ndevice_token=dt\n", "c2", std::nullopt,
                       "Token=\" tok \"\n\n[v2]\ndevice_token=dt\n"},
        CredentialCase{"BlankStoredIdKeepsDeviceToken", "[v2]\nconnector_id= \ndevice_token=dt\n", "c2", std::nullopt,
                       "Token=\" tok \"\n\n[v2]\nconnector_id=\ndevice_token=dt\n"},
        CredentialCase{"NoDeviceTokenNoIdWritten", "[v2]\nconnector_id=c1\n", "c2", std::nullopt,
                       "Token=\" tok \"\n\n[v2]\nconnector_id=c1\n"},
        CredentialCase{"NoConnectorIdGiven", "[v2]\nconnector_id=c1\ndevice_token=dt\n", std::nullopt, std::nullopt,
                       "Token=\" tok \"\n\n[v2]\nconnector_id=c1\ndevice_token=dt\n"},
        CredentialCase{"BlankConnectorIdGiven", "[v2]\nconnector_id=c1\ndevice_token=dt\n", "  ", std::nullopt,
                       "Token=\" tok \"\n\n[v2]\nconnector_id=c1\ndevice_token=dt\n"},
        CredentialCase{"NoV2SectionNoneCreated", "Token=old\r\n", "c2", std::nullopt, "Token=\" tok \"\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Save, TokenIsWrittenUnchanged) {
  ASSERT_TRUE(save_credentials(file(), "abc.def", std::nullopt));
  const auto back = read_config(file());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Token, "abc.def");
}

TEST_F(Save, ConcurrentSavesKeepEveryKey) {
  write_bytes(file(), "Token=t\n");
  auto worker = [&](char who) {
    for (int i = 0; i < 50; ++i) {
      const std::string key = std::string("k") + who + std::to_string(i);
      ASSERT_TRUE(update_config_file(file(), edits({config_edit_set(ConfigSection::SectionV2, key, "1")})));
    }
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  const std::string text = read_bytes(file());
  for (const char who : {'a', 'b'})
    for (int i = 0; i < 50; ++i)
      EXPECT_NE(text.find(std::string("\nk") + who + std::to_string(i) + "=1\n"), std::string::npos) << who << i;
  EXPECT_NE(text.find("Token=t\n"), std::string::npos);
}

TEST_F(Save, ChangeByAnotherWriterBeforeRenameIsKept) {
  write_bytes(file(), "Token=t\n");
  int calls = 0;
  const SaveOptions other_writer{.before_rename = [&] {
    if (++calls == 1) write_bytes(file(), "Token=t\nInterface=wlan0\n");
  }};
  ASSERT_TRUE(set_top_level_setting(file(), "LogLevel", "DEBUG", other_writer));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read_bytes(file()), "Token=t\nInterface=wlan0\nLogLevel=DEBUG\n");
}

TEST_F(Save, WriterThatNeverStopsFailsTheSaveAndWins) {
  write_bytes(file(), "Token=t\n");
  int calls = 0;
  const SaveOptions endless_writer{
      .before_rename = [&] { write_bytes(file(), "Token=t\nV2=" + std::to_string(++calls) + "\n"); }};
  const auto result = set_top_level_setting(file(), "LogLevel", "DEBUG", endless_writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<warning::Read>(result.error()).error, make_error_code(ConfigErrc::changed_during_save));
  EXPECT_EQ(read_bytes(file()), "Token=t\nV2=2\n");
}

TEST_F(Save, FileCreatedMeanwhileStopsWriteNewConfig) {
  const SaveOptions creator{.before_rename = [&] { write_bytes(file(), "Token=theirs\n"); }};
  const auto result =
      write_new_config(file(), edits({config_edit_set(ConfigSection::TopLevel, "LogLevel", "INFO")}), creator);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(read_bytes(file()), "Token=theirs\n");
}

}  // namespace
}  // namespace lw::config
