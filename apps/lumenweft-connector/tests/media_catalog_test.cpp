#include "lw/app/media_catalog.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/task.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::app {
namespace {

media::MediaFile catalog_file(std::string name, std::string id, std::string folder = "/show/music") {
  return media::MediaFile{id, id + "-full", name, std::filesystem::path(folder) / name, 42};
}

class CatalogRefreshTest : public testing::Test {
 protected:
  ~CatalogRefreshTest() override {
    root_.cancel();
    test_support::drain_io(io_);
  }

  void start() {
    auto folders = core::Channel<std::vector<media::MediaFile>>::bounded(8);
    auto listed = core::Channel<ListedMediaChanged>::bounded(4);
    auto reports = core::Channel<uplink::ConnectorReport>::bounded(kReportChannelCapacity);
    folder_tx_.emplace(std::move(folders.sender));
    listed_tx_.emplace(std::move(listed.sender));
    reports_rx_.emplace(std::move(reports.receiver));
    CatalogRefreshInputs inputs{std::move(folders.receiver), std::move(listed.receiver), listed_, file_map_,
                                catalogue_, std::move(reports.sender), root_};
    task_.emplace(core::spawn(io_, refresh_media_catalog(std::move(inputs))));
    test_support::drain_io(io_);
  }

  void scan(std::vector<media::MediaFile> files) {
    ASSERT_EQ(folder_tx_->try_send(std::move(files)), core::SendResult::sent);
    test_support::drain_io(io_);
  }
  void list(std::vector<media::MediaFile> files) {
    media::replace_listed_media(listed_, std::move(files));
    ASSERT_EQ(listed_tx_->try_send(ListedMediaChanged{}), core::SendResult::sent);
    test_support::drain_io(io_);
  }

  std::size_t catalog_reports() {
    std::size_t n = 0;
    while (auto report = reports_rx_->try_recv()) {
      EXPECT_TRUE(std::holds_alternative<uplink::MediaCatalogChanged>(*report));
      ++n;
    }
    return n;
  }
  std::vector<uplink::CatalogItem> catalogue() {
    return catalogue_->with([](const std::vector<uplink::CatalogItem>& c) { return c; });
  }
  MediaFileMap file_map() {
    return file_map_->with([](const MediaFileMap& m) { return m; });
  }
  std::vector<std::string> catalogue_names() {
    std::vector<std::string> names;
    for (const auto& item : catalogue()) names.push_back(item.media_name.value_or("?"));
    return names;
  }

  boost::asio::io_context io_;
  core::CancelToken root_;
  media::ListedMedia listed_ = media::new_listed_media();
  SharedFileMap file_map_ = new_file_map();
  SharedCatalogue catalogue_ = new_catalogue();
  std::optional<core::Sender<std::vector<media::MediaFile>>> folder_tx_;
  std::optional<core::Sender<ListedMediaChanged>> listed_tx_;
  std::optional<ReportReceiver> reports_rx_;
  std::optional<core::Task<void>> task_;
  log::ScopedCapture capture_;
};

TEST_F(CatalogRefreshTest, FirstScanPublishesTheFolderEntries) {
  start();
  scan({catalog_file("a.mp3", "id-a"), catalog_file("b.mp3", "id-b")});
  const auto items = catalogue();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (uplink::CatalogItem{"id-a", "id-a-full", std::string("a.mp3"), std::nullopt,
                                           uplink::MediaKind::audio}));
  EXPECT_EQ(items[1].media_id, "id-b");
  EXPECT_EQ(catalog_reports(), 1u);
  const auto logged = capture_.with_message("media catalog updated");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::info);
  EXPECT_EQ(logged[0].target, "lumenweft_connector");
  EXPECT_EQ(logged[0].field("items"), "2");
  EXPECT_EQ(file_map().at("b.mp3").hash, "id-b");
}

TEST_F(CatalogRefreshTest, SameScanTwiceRebuildsTheMapButReportsOnce) {
  start();
  scan({catalog_file("a.mp3", "id-a")});
  file_map_->with([](MediaFileMap& m) { m.clear(); });
  scan({catalog_file("a.mp3", "id-a")});
  EXPECT_EQ(file_map().size(), 1u);  // rebuilt the second time too
  EXPECT_EQ(catalog_reports(), 1u);
  EXPECT_EQ(capture_.count("media catalog updated"), 1u);
}

TEST_F(CatalogRefreshTest, ListedEntryReplacesTheFolderEntryOfTheSameName) {
  start();
  scan({catalog_file("x.mp3", "id-folder"), catalog_file("y.mp3", "id-y")});
  list({catalog_file("x.mp3", "id-listed", "/show/xlights")});
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"y.mp3", "x.mp3"}));
  EXPECT_EQ(catalogue()[1].media_id, "id-listed");
  EXPECT_EQ(file_map().at("x.mp3").hash, "id-listed");
  EXPECT_EQ(catalog_reports(), 2u);
}

TEST_F(CatalogRefreshTest, ListedNoticeBeforeAnyScanPublishesTheListedEntriesAlone) {
  start();
  list({catalog_file("song.mp3", "id-s", "/show")});
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"song.mp3"}));
}

TEST_F(CatalogRefreshTest, SameNameInTwoFoldersKeepsBothItemsAndTheLaterInTheMap) {
  start();
  scan({catalog_file("a.mp3", "id-1", "/music"), catalog_file("a.mp3", "id-2", "/videos")});
  EXPECT_EQ(catalogue().size(), 2u);
  EXPECT_EQ(file_map().size(), 1u);
  EXPECT_EQ(file_map().at("a.mp3").hash, "id-2");
}

TEST_F(CatalogRefreshTest, EmptyScanAfterMediaEmptiesTheCatalogue) {
  start();
  scan({});  // nothing, and nothing held: unchanged
  EXPECT_EQ(catalog_reports(), 0u);
  scan({catalog_file("a.mp3", "id-a")});
  scan({});
  EXPECT_TRUE(catalogue().empty());
  EXPECT_TRUE(file_map().empty());
  EXPECT_EQ(catalog_reports(), 2u);
  const auto logged = capture_.with_message("media catalog updated");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].field("items"), "0");
}

TEST_F(CatalogRefreshTest, LivesOnTheFolderChannelAloneAndEndsWhenItCloses) {
  start();
  listed_tx_.reset();  // a run without a listed-media pass
  test_support::drain_io(io_);
  EXPECT_FALSE(task_->is_finished());
  scan({catalog_file("a.mp3", "id-a")});
  EXPECT_EQ(catalogue().size(), 1u);
  folder_tx_.reset();
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
  EXPECT_EQ(catalogue().size(), 1u);  // the records keep their content
}

TEST_F(CatalogRefreshTest, GoneSessionDropsTheNoticeAndKeepsTheRecordsCurrent) {
  start();
  reports_rx_.reset();
  scan({catalog_file("a.mp3", "id-a")});
  scan({catalog_file("b.mp3", "id-b")});
  EXPECT_FALSE(task_->is_finished());
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"b.mp3"}));
  EXPECT_EQ(file_map().count("b.mp3"), 1u);
}

TEST_F(CatalogRefreshTest, EndsWhenTheRootTokenIsCancelled) {
  start();
  root_.cancel();
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
}

}  // namespace
}  // namespace lw::app
