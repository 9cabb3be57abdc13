/*
 * Runs the two forwarding tasks on an `io_context` that the test itself drives: one turns upload
 * events into connector reports, the other copies player reports from a watch into the status
 * record and announces each change. A test puts input in, calls `drain_io` to let the task work,
 * and then empties the report channel to see the outcome. Both tasks must keep consuming when the
 * report channel is closed, and end when their input or the root token ends them.
 */
#include "lw/app/forwarders.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/task.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::app {
namespace {

// Reports built with the same version compare equal, so the version serves as the mark that tells
// one report from another.
uplink::PlayerReport player_report(std::string version) {
  uplink::PlayerReport report;
  report.player = config::PlayerKind::Xschedule;
  report.player_version = std::move(version);
  report.connector_version = "2.2.0";
  return report;
}

class ForwarderTest : public testing::Test {
 protected:
  // Cancelling and draining here lets the task finish while `io_` still exists; the members go
  // only after this body.
  ~ForwarderTest() override {
    root_.cancel();
    test_support::drain_io(io_);
  }

  // Empties the channel, so a second call returns just what arrived since the first.
  std::vector<uplink::ConnectorReport> received() {
    std::vector<uplink::ConnectorReport> out;
    while (auto report = reports_.receiver.try_recv()) out.push_back(std::move(*report));
    return out;
  }

  boost::asio::io_context io_;
  core::CancelToken root_;
  core::Channel<uplink::ConnectorReport> reports_ = core::Channel<uplink::ConnectorReport>::bounded(kReportChannelCapacity);
  // Empty until a test spawns its forwarder, and declared last so that the task handle goes before
  // the channel and the `io_context`.
  std::optional<core::Task<void>> task_;
};

TEST_F(ForwarderTest, UploadEventsBecomeReportsInOrder) {
  auto events = core::Channel<UploadEvent>::bounded(kUploadEventCapacity);
  // Both events are queued before the task starts, which shows that a backlog is forwarded and
  // keeps its order.
  ASSERT_EQ(events.sender.try_send(UploadCompleted{"m1", "hash-1", 1234}), core::SendResult::sent);
  ASSERT_EQ(events.sender.try_send(UploadFailedEvent{"m2", "disk full"}), core::SendResult::sent);
  task_.emplace(core::spawn(io_, forward_upload_events(std::move(events.receiver), reports_.sender, root_)));
  test_support::drain_io(io_);
  const auto got = received();
  ASSERT_EQ(got.size(), 2u);
  const auto* done = std::get_if<uplink::UploadCompleteReport>(&got[0]);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->media_id, "m1");
  EXPECT_EQ(done->source_content_hash, "hash-1");
  EXPECT_EQ(done->size_bytes, 1234u);
  const auto* failed = std::get_if<uplink::UploadFailedReport>(&got[1]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->media_id, "m2");
  EXPECT_EQ(failed->reason, "disk full");
  // An empty queue is no reason to end: the task waits as long as a sender is left.
  EXPECT_FALSE(task_->is_finished());
  { auto gone = std::move(events.sender); }  // intake and executor ended
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
}

TEST_F(ForwarderTest, UploadEventsAreConsumedWhenTheSessionIsGone) {
  auto events = core::Channel<UploadEvent>::bounded(kUploadEventCapacity);
  // Stands for the ended session: from here no report can be delivered.
  reports_.receiver.close();
  task_.emplace(core::spawn(io_, forward_upload_events(std::move(events.receiver), reports_.sender, root_)));
  // Draining after each send lets the task take the event at once; had it stopped on the closed
  // report channel, the event queue would no longer be emptied.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(events.sender.try_send(UploadFailedEvent{"m", "x"}), core::SendResult::sent);
    test_support::drain_io(io_);
  }
  EXPECT_FALSE(task_->is_finished());
  root_.cancel();
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
}

class StatusForwarderTest : public ForwarderTest {
 protected:
  // Drains once after spawning, so the task has dealt with the watch's first value before the test
  // goes on.
  void start() {
    task_.emplace(core::spawn(io_, forward_status_reports(watch_.receiver, status_, reports_.sender, root_)));
    test_support::drain_io(io_);
  }
  // Counts and removes the waiting reports, so each call covers the time since the last one; a
  // report of another kind fails the test.
  std::size_t status_reports() {
    std::size_t n = 0;
    for (const auto& r : received()) {
      EXPECT_TRUE(std::holds_alternative<uplink::ConnectorStatusChanged>(r));
      ++n;
    }
    return n;
  }
  std::optional<uplink::PlayerReport> recorded() {
    return status_->with([](const uplink::ConnectorStatusState& s) { return s.player_report; });
  }

  core::Watch<std::optional<uplink::PlayerReport>> watch_ =
      core::Watch<std::optional<uplink::PlayerReport>>::make(std::nullopt);
  SharedStatusRecord status_ = uplink::ConnectorStatusSource::make_status({});
};

TEST_F(StatusForwarderTest, ReportOnTheWatchAtStartIsForwardedAtOnce) {
  // Sent before the task exists, so it must look at the current value first and not wait for a
  // change.
  watch_.sender.send(player_report("5.0"));
  start();
  EXPECT_EQ(status_reports(), 1u);
  EXPECT_EQ(recorded(), player_report("5.0"));
}

TEST_F(StatusForwarderTest, QuickReplacementsEndWithTheLastReport) {
  start();
  EXPECT_EQ(status_reports(), 0u);
  // Two sends without a drain between them: a watch keeps only the newest value, so "1" may never
  // be seen. That is why the number of reports is a range of 1 to 3, while the recorded value must
  // be exactly "3".
  watch_.sender.send(player_report("1"));
  watch_.sender.send(player_report("2"));
  test_support::drain_io(io_);
  watch_.sender.send(player_report("3"));
  test_support::drain_io(io_);
  const std::size_t sent = status_reports();
  EXPECT_GE(sent, 1u);
  EXPECT_LE(sent, 3u);
  EXPECT_EQ(recorded(), player_report("3"));
}

TEST_F(StatusForwarderTest, BackToNoneSendsNothingAndKeepsTheEarlierReport) {
  start();
  watch_.sender.send(player_report("1"));
  test_support::drain_io(io_);
  EXPECT_EQ(status_reports(), 1u);
  // Going back to no report is not announced, and the record keeps version "1".
  watch_.sender.send(std::nullopt);
  test_support::drain_io(io_);
  EXPECT_EQ(status_reports(), 0u);
  EXPECT_EQ(recorded(), player_report("1"));
}

TEST_F(StatusForwarderTest, EndsWhenTheWatchWriterIsGoneAfterTheEmptyValue) {
  start();
  { auto gone = std::move(watch_.sender); }
  // The watch still holds nullopt when its writer goes, so the task ends without a report or a
  // recorded value.
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
  EXPECT_EQ(status_reports(), 0u);
  EXPECT_EQ(recorded(), std::nullopt);
}

TEST_F(StatusForwarderTest, GoneSessionStillUpdatesTheStatusRecord) {
  // With nobody to receive the announcement, the record must still follow the watch.
  reports_.receiver.close();
  start();
  watch_.sender.send(player_report("7"));
  test_support::drain_io(io_);
  EXPECT_FALSE(task_->is_finished());
  EXPECT_EQ(recorded(), player_report("7"));
}

}  // namespace
}  // namespace lw::app
