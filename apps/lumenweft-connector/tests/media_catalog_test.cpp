/*
 * Drives the `refresh_media_catalog` task by hand on one io_context. Tests feed it folder scans
 * and listed-media notices through channels, then look at what it leaves behind: the shared
 * catalogue, the file map by name, the change reports and the log. `start()` has to come first,
 * since it makes the channels. `scan()` and `list()` drain the io_context before they return, so
 * without a pool the outcome can be checked on the next line; with a pool the test has to wait for
 * it.
 */
#include "lw/app/media_catalog.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/task.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::app {
namespace {

// The id also yields the second id, so "id-a" gives "id-a-full", and the name ends the path, as in
// /show/music/a.mp3. The last value is the same for all files and so can't make two lists differ.
media::MediaFile catalog_file(std::string name, std::string id, std::string folder = "/show/music") {
  return media::MediaFile{id, id + "-full", name, std::filesystem::path(folder) / name, 42};
}

class CatalogRefreshTest : public testing::Test {
 protected:
  // Cancels and then drains, so that the task can run to its end while the members it works with
  // still exist.
  ~CatalogRefreshTest() override {
    root_.cancel();
    test_support::drain_io(io_);
  }

  // Keeps the sending ends of both inputs and the receiving end of the reports; the task gets the
  // opposite ends. A test that wants a pool must fill `pool_` before this call, because the task
  // is otherwise given a null pool for good.
  void start() {
    auto folders = core::Channel<std::vector<media::MediaFile>>::bounded(8);
    auto listed = core::Channel<ListedMediaChanged>::bounded(4);
    auto reports = core::Channel<uplink::ConnectorReport>::bounded(kReportChannelCapacity);
    folder_tx_.emplace(std::move(folders.sender));
    listed_tx_.emplace(std::move(listed.sender));
    reports_rx_.emplace(std::move(reports.receiver));
    CatalogRefreshInputs inputs{std::move(folders.receiver), std::move(listed.receiver), listed_, file_map_,
                                catalogue_, std::move(reports.sender), root_, pool_ ? &*pool_ : nullptr};
    task_.emplace(core::spawn(io_, refresh_media_catalog(std::move(inputs))));
    test_support::drain_io(io_);
  }

  // A failed ASSERT here leaves only this helper, and the test itself goes on.
  void scan(std::vector<media::MediaFile> files) {
    ASSERT_EQ(folder_tx_->try_send(std::move(files)), core::SendResult::sent);
    test_support::drain_io(io_);
  }
  // `files` is the whole listed set, not an addition, so `list({})` clears it. The notice carries
  // no files, which is why the set is put in place before it is sent.
  void list(std::vector<media::MediaFile> files) {
    media::replace_listed_media(listed_, std::move(files));
    ASSERT_EQ(listed_tx_->try_send(ListedMediaChanged{}), core::SendResult::sent);
    test_support::drain_io(io_);
  }

  // Takes the reports out of the channel, so a second call counts only those that came in between.
  std::size_t catalog_reports() {
    std::size_t n = 0;
    while (auto report = reports_rx_->try_recv()) {
      EXPECT_TRUE(std::holds_alternative<uplink::MediaCatalogChanged>(*report));
      ++n;
    }
    return n;
  }
  // Copies the pointer, not the files: the caller shares the task's list and keeps it alive for as
  // long as the result is held.
  media::MediaList held_catalogue() {
    return catalogue_->with([](const media::MediaList& c) { return c; });
  }
  std::vector<uplink::CatalogItem> catalogue() { return uplink::catalogue_items(held_catalogue()); }
  media::MediaFileMap file_map() {
    return file_map_->with([](const media::MediaFileMap& m) { return m; });
  }
  // The media id the file map gives `name`, or "none".
  std::string mapped_id(std::string_view name) {
    // The copied map is named so that it is still there when `file` is read.
    const media::MediaFileMap map = file_map();
    const media::MediaFile* file = map.find(name);
    return file ? std::string(file->hash()) : "none";
  }
  std::vector<std::string> catalogue_names() {
    std::vector<std::string> names;
    for (const auto& item : catalogue()) names.push_back(item.media_name.value_or("?"));
    return names;
  }

  boost::asio::io_context io_;
  std::optional<core::BlockingPool> pool_;  // after io_: its threads post to it
  core::CancelToken root_;
  media::ListedMedia listed_ = media::new_listed_media();
  // The task gets these same handles in `start()`, so the tests read the very records it writes.
  SharedFileMap file_map_ = new_file_map();
  SharedCatalogue catalogue_ = new_catalogue();
  // Optional so that `start()` can fill them and a test can close one channel by resetting its
  // end.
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
  // One report for the scan, not one for each file.
  EXPECT_EQ(catalog_reports(), 1u);
  const auto logged = capture_.with_message("media catalog updated");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::info);
  EXPECT_EQ(logged[0].target, "lumenweft_connector");
  EXPECT_EQ(logged[0].field("items"), "2");
  EXPECT_EQ(mapped_id("b.mp3"), "id-b");
}

TEST_F(CatalogRefreshTest, SameScanTwiceRebuildsTheMapButReportsOnce) {
  start();
  scan({catalog_file("a.mp3", "id-a")});
  // Emptied by hand, since a map left over from the first scan would also have size 1 and prove
  // nothing.
  file_map_->with([](media::MediaFileMap& m) { m = media::MediaFileMap{}; });
  scan({catalog_file("a.mp3", "id-a")});
  EXPECT_EQ(file_map().size(), 1u);  // rebuilt the second time too
  EXPECT_EQ(catalog_reports(), 1u);
  EXPECT_EQ(capture_.count("media catalog updated"), 1u);
}

// A large library's list is held once: the catalogue and the file map share
// the scan's own list, and a later list with the same items replaces it
// without a report, so that the earlier one is not kept beside it.
TEST_F(CatalogRefreshTest, CatalogueAndFileMapShareTheScansList) {
  start();
  scan({catalog_file("a.mp3", "id-a"), catalog_file("b.mp3", "id-b")});
  const media::MediaList first = held_catalogue();
  ASSERT_TRUE(first);
  // Compares addresses: the map's entry is the element inside the catalogue's list, not an equal
  // copy.
  EXPECT_EQ(file_map().find("b.mp3"), &(*first)[1]);

  // Only the folder differs. Catalogue items carry no path, so they compare equal and no report is
  // due, yet the records must move to the new list.
  scan({catalog_file("a.mp3", "id-a", "/moved"), catalog_file("b.mp3", "id-b", "/moved")});
  const media::MediaList second = held_catalogue();
  ASSERT_TRUE(second);
  // A pointer comparison; `first` is still held, so the new list can't have reused its address.
  EXPECT_NE(second, first);
  EXPECT_EQ((*second)[0].path, "/moved/a.mp3");
  EXPECT_EQ(file_map().find("a.mp3"), &(*second)[0]);
  EXPECT_EQ(catalog_reports(), 1u);
  EXPECT_EQ(capture_.count("media catalog updated"), 1u);
}

// With a pool, a replaced list is let go there (and free memory handed back),
// and the records hold the new one.
TEST_F(CatalogRefreshTest, ReplacedListIsLetGoOnThePool) {
  // Has to precede `start()`, which hands the pool to the task.
  pool_.emplace(2);
  start();
  ASSERT_EQ(folder_tx_->try_send({catalog_file("a.mp3", "id-a")}), core::SendResult::sent);
  // Work passes through the pool's threads, so the test runs the io_context until the result shows
  // instead of draining once.
  ASSERT_TRUE(test_support::run_io_until(io_, [&] { return catalogue().size() == 1; }));
  // A weak pointer, because a shared one would itself keep the old list alive and the wait below
  // could not succeed.
  const std::weak_ptr<const std::vector<media::MediaFile>> first = held_catalogue();
  ASSERT_FALSE(first.expired());

  ASSERT_EQ(folder_tx_->try_send({catalog_file("b.mp3", "id-b")}), core::SendResult::sent);
  EXPECT_TRUE(test_support::run_io_until(io_, [&] { return first.expired(); }));
  std::size_t reports = 0;
  EXPECT_TRUE(test_support::run_io_until(io_, [&] {
    // Each poll empties the channel, so the counts are added up until both scans have reported.
    reports += catalog_reports();
    return reports == 2;
  }));
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"b.mp3"}));
  EXPECT_EQ(mapped_id("a.mp3"), "none");
  EXPECT_EQ(mapped_id("b.mp3"), "id-b");
}

TEST_F(CatalogRefreshTest, ListedEntryReplacesTheFolderEntryOfTheSameName) {
  start();
  scan({catalog_file("x.mp3", "id-folder"), catalog_file("y.mp3", "id-y")});
  list({catalog_file("x.mp3", "id-listed", "/show/xlights")});
  // The folder's x.mp3 is left out and the listed one goes after the remaining folder entries,
  // which puts y.mp3 first.
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"y.mp3", "x.mp3"}));
  EXPECT_EQ(catalogue()[1].media_id, "id-listed");
  EXPECT_EQ(mapped_id("x.mp3"), "id-listed");
  EXPECT_EQ(catalog_reports(), 2u);
}

// With listed media the folder list is kept through the catalogue's list:
// a later change of the listed files, or none left, merges the folder list
// as it came, and a new folder list merges with the listed files held.
TEST_F(CatalogRefreshTest, ListedChangesMergeTheFolderListAsItCame) {
  start();
  scan({catalog_file("x.mp3", "id-folder"), catalog_file("y.mp3", "id-y"), catalog_file("z.mp3", "id-z")});
  list({catalog_file("x.mp3", "id-listed", "/show/xlights")});
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"y.mp3", "z.mp3", "x.mp3"}));

  // The listed x.mp3 is gone, so the folder's x.mp3 returns to its first place. The names now
  // stand in the folder's own order, and only the ids tell which z.mp3 was taken.
  list({catalog_file("z.mp3", "id-listed-z", "/show/xlights")});
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"x.mp3", "y.mp3", "z.mp3"}));
  EXPECT_EQ(mapped_id("x.mp3"), "id-folder");
  EXPECT_EQ(mapped_id("z.mp3"), "id-listed-z");

  list({});
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"x.mp3", "y.mp3", "z.mp3"}));
  EXPECT_EQ(mapped_id("z.mp3"), "id-z");
  EXPECT_EQ(held_catalogue()->at(2).path, "/show/music/z.mp3");

  // The listed y.mp3 is held before the new scan brings its own y.mp3, and it must win over that
  // one too.
  list({catalog_file("y.mp3", "id-listed-y", "/show/xlights")});
  scan({catalog_file("w.mp3", "id-w"), catalog_file("y.mp3", "id-y2")});
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"w.mp3", "y.mp3"}));
  EXPECT_EQ(mapped_id("y.mp3"), "id-listed-y");
  // Uncovers the folder's y.mp3 from the latest scan, id-y2, not id-y from the first.
  list({});
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"w.mp3", "y.mp3"}));
  EXPECT_EQ(mapped_id("y.mp3"), "id-y2");
  // Two scans and five listed changes, each of which altered the catalogue.
  EXPECT_EQ(catalog_reports(), 7u);
}

TEST_F(CatalogRefreshTest, ListedNoticeBeforeAnyScanPublishesTheListedEntriesAlone) {
  start();
  list({catalog_file("song.mp3", "id-s", "/show")});
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"song.mp3"}));
}

TEST_F(CatalogRefreshTest, SameNameInTwoFoldersKeepsBothItemsAndTheLaterInTheMap) {
  start();
  // The catalogue keeps both files, while the map has one entry per name and the later file takes
  // it.
  scan({catalog_file("a.mp3", "id-1", "/music"), catalog_file("a.mp3", "id-2", "/videos")});
  EXPECT_EQ(catalogue().size(), 2u);
  EXPECT_EQ(file_map().size(), 1u);
  EXPECT_EQ(mapped_id("a.mp3"), "id-2");
}

TEST_F(CatalogRefreshTest, EmptyScanAfterMediaEmptiesTheCatalogue) {
  start();
  scan({});  // nothing, and nothing held: unchanged
  EXPECT_EQ(catalog_reports(), 0u);
  scan({catalog_file("a.mp3", "id-a")});
  scan({});
  EXPECT_TRUE(catalogue().empty());
  EXPECT_TRUE(file_map().empty());
  // One report for a.mp3 appearing and one for it going; the first empty scan added none.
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
  // With the listed channel already closed, this takes away the last input.
  folder_tx_.reset();
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
  EXPECT_EQ(catalogue().size(), 1u);  // the records keep their content
}

TEST_F(CatalogRefreshTest, GoneSessionDropsTheNoticeAndKeepsTheRecordsCurrent) {
  start();
  reports_rx_.reset();
  scan({catalog_file("a.mp3", "id-a")});
  // The second scan shows that the task goes on working after a report it could not deliver.
  scan({catalog_file("b.mp3", "id-b")});
  EXPECT_FALSE(task_->is_finished());
  EXPECT_EQ(catalogue_names(), (std::vector<std::string>{"b.mp3"}));
  EXPECT_EQ(mapped_id("b.mp3"), "id-b");
}

TEST_F(CatalogRefreshTest, EndsWhenTheRootTokenIsCancelled) {
  start();
  // Both input channels are still open, so only the token can end the task here.
  root_.cancel();
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
}

}  // namespace
}  // namespace lw::app
