/*
 * Tests how outgoing items are queued, shed and kept across connections. OutboundQueue is driven
 * with numbered items whose tags show what survived and in which order. ReportHoldover is tested
 * first alone, where reports move between an unsent and a taken list under a common cap, and then
 * behind offer_report, which hands items to a writer channel while the holdover keeps a copy.
 * Dropping a channel's receiver stands for a lost connection, and a second channel for the next
 * one. Log records are captured as well, because each loss must be reported.
 */
#include "lw/uplink/queue.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lw/log/capture.hpp"

namespace lw::uplink {
namespace {

// Compared with the logged message as a whole, so these three texts have to change together with
// the log calls they mirror.
constexpr std::string_view kOverflowText = "outbound queue overflow: dropped oldest non-critical message";
constexpr std::string_view kUnsentEvictText =
    "directive report holdover full; dropping the oldest unsent report - its round will hang to its 12.11 deadline";
constexpr std::string_view kTakenEvictText = "directive report holdover full; dropping the oldest report already sent";

// Items told apart by an upload's media id.
// GCC 12's optimiser misreads "x" + std::to_string(n) as an overlapping copy.
std::string numbered(char prefix, int n) {
  // Digits first, then the prefix in front: for 'm' and 12 the string goes from "12" to "m12".
  std::string out = std::to_string(n);
  out.insert(out.begin(), prefix);
  return out;
}
// The number ends up as the media id, which is the only part the queue tests read back; the reason
// "r" is filler.
OutboundItem tagged_item(int n) { return UplinkReport{UploadFailedReport{numbered('m', n), "r"}}; }
std::string tag_of(const ClassedItem& c) {
  return std::get<UploadFailedReport>(std::get<UplinkReport>(c.item)).media_id;
}

// Only the id is set, since the holdover tests tell reports apart by it. directive_of() reads it
// back and throws if the event holds another kind.
ShellEvent directive_event(std::string id) {
  SourceDirectiveStatus s;
  s.directive_id = std::move(id);
  return s;
}
std::string directive_of(const HeldReport& h) { return std::get<SourceDirectiveStatus>(h.event).directive_id; }

// Pops until the queue has nothing left, so the queue is empty afterwards and any check on its
// contents has to come first.
std::vector<std::string> drain(OutboundQueue& q) {
  std::vector<std::string> out;
  while (auto c = q.pop()) out.push_back(tag_of(*c));
  return out;
}

// ---- Lanes and shedding, as named tables.
struct QueueCase {
  std::string name;
  std::vector<MessageClass> pushes;  // item i is tagged "m<i>"
  // The bound that a push can exceed: critical items may go past it, and the priority lane is not
  // held to it.
  std::size_t capacity;
  std::vector<std::string> order;  // what pop() yields, in order
  // Used twice, as the expected value of the queue's own counter and as the expected number of
  // overflow records.
  std::uint64_t dropped;
};

class OutboundQueueTable : public ::testing::TestWithParam<QueueCase> {};

// Built by appending one at a time: GCC 12's optimiser misreads a range
// insert here as an out-of-bounds copy.
std::vector<MessageClass> repeated(MessageClass c, std::size_t n, std::vector<MessageClass> tail = {}) {
  // The tail goes after the n copies, so calls can be nested: one Critical, then 99 NonCritical,
  // then one Critical makes 101 pushes.
  std::vector<MessageClass> v(n, c);
  for (MessageClass t : tail) v.push_back(t);
  return v;
}
// Both ends are included, so tags(1, 100) gives 100 tags. The tail lets a list skip a dropped
// item: tags(0, 0, tags(2, 100)) is m0 followed by m2 to m100, without m1.
std::vector<std::string> tags(int from, int to, std::vector<std::string> tail = {}) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(numbered('m', i));
  for (std::string& t : tail) v.push_back(std::move(t));
  return v;
}

TEST_P(OutboundQueueTable, YieldsInOrderAndShedsOnlyNonCritical) {
  const QueueCase& c = GetParam();
  // Must exist before the first push, because the overflow records are written while pushing.
  log::ScopedCapture capture;
  OutboundQueue q(c.capacity);
  // The position in the push list becomes the tag, which is how the expected order can name items
  // by number.
  for (std::size_t i = 0; i < c.pushes.size(); ++i) q.push(tagged_item(static_cast<int>(i)), c.pushes[i]);
  EXPECT_EQ(q.dropped(), c.dropped);
  EXPECT_EQ(drain(q), c.order);
  auto logged = capture.with_message(kOverflowText);
  ASSERT_EQ(logged.size(), c.dropped);
  for (std::size_t i = 0; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i].level, log::Level::warn);
    EXPECT_EQ(logged[i].target, "lw_uplink::queue");
    // dropped_total is a running count, not the size of one drop: two drops must log 1 and then 2.
    EXPECT_EQ(logged[i].field("dropped_total"), std::to_string(i + 1));
  }
}

using MC = MessageClass;
// In ShedsNonCriticalBehindCritical the capacity is 3: m0, m1 and m2 fill it, m3 pushes out m2,
// and the critical m4 pushes out m3, leaving m0, m1, m4 and two drops. When 101 critical items
// already exceed the bound, a new non-critical item finds no older one to give way and is itself
// dropped. Priority items come out before older normal ones, in their own order of arrival.
INSTANTIATE_TEST_SUITE_P(
    Lanes, OutboundQueueTable,
    ::testing::Values(
        QueueCase{"NonCritical101stDropsOldest", repeated(MC::NonCritical, 101), 100, tags(1, 100), 1},
        QueueCase{"Critical101stDropsOldestNonCritical",
                  repeated(MC::Critical, 1, repeated(MC::NonCritical, 99, {MC::Critical})), 100,
                  tags(0, 0, tags(2, 100)), 1},
        QueueCase{"CriticalOnlyPassesCapacity", repeated(MC::Critical, 101), 100, tags(0, 100), 0},
        QueueCase{"NonCriticalOnCriticalLaneDroppedAtOnce", repeated(MC::Critical, 101, {MC::NonCritical}), 100,
                  tags(0, 100), 1},
        QueueCase{"PriorityBeforeOlderNormal", {MC::Critical, MC::NonCritical, MC::Priority, MC::Priority}, 100,
                  {"m2", "m3", "m0", "m1"}, 0},
        QueueCase{"PriorityLaneNeverBounded", repeated(MC::Priority, 5), 2, tags(0, 4), 0},
        QueueCase{"ShedsNonCriticalBehindCritical",
                  {MC::Critical, MC::Critical, MC::NonCritical, MC::NonCritical, MC::Critical}, 3,
                  {"m0", "m1", "m4"}, 2}),
    [](const auto& info) { return info.param.name; });

// ---- Holdover.
TEST(ReportHoldover, RecordNumbersFromZeroAndMovePendingTakesTheFirstMatch) {
  ReportHoldover h;
  EXPECT_EQ(h.record(directive_event("a")), 0u);
  EXPECT_EQ(h.record(directive_event("b")), 1u);
  EXPECT_EQ(h.record(directive_event("c")), 2u);
  // The argument is a sequence number, not an index into the list; "b" was given number 1.
  h.move_pending(1);
  h.move_pending(7);  // no such report: nothing changes
  ASSERT_EQ(h.unsent().size(), 2u);
  ASSERT_EQ(h.taken().size(), 1u);
  EXPECT_EQ(directive_of(h.taken().front()), "b");
  // Moving reports between lists does not affect numbering, so the next report still gets 3.
  EXPECT_EQ(h.next_seq(), 3u);
}

TEST(ReportHoldover, MergeRestoresSequenceOrderAndEmptiesTaken) {
  ReportHoldover h;
  for (const char* id : {"a", "b", "c", "d"}) h.record(directive_event(id));
  // Takes "c" before "a", leaving b and d unsent. No plain joining of the two lists can give a, b,
  // c, d, so merge() has to order by sequence number.
  h.move_pending(2);
  h.move_pending(0);
  h.merge();
  EXPECT_TRUE(h.taken().empty());
  std::vector<std::string> ids;
  for (const auto& r : h.snapshot_unsent()) ids.push_back(directive_of(r));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
}

struct EvictCase {
  std::string name;
  std::size_t taken_before;  // how many of the first 256 a writer took
  // This is 0 in each row, because report 0 is the oldest in whichever list loses one; the message
  // tells which list that was.
  std::uint64_t evicted_seq;
  std::string_view message;
};
class HoldoverEviction : public ::testing::TestWithParam<EvictCase> {};

TEST_P(HoldoverEviction, The257thEvictsTakenFirstThenUnsent) {
  const EvictCase& c = GetParam();
  ReportHoldover h;
  for (int i = 0; i < 256; ++i) h.record(directive_event(numbered('d', i)));
  for (std::size_t i = 0; i < c.taken_before; ++i) h.move_pending(i);
  // Starts only after the 256 reports are in place, so the single record expected below belongs to
  // the next call.
  log::ScopedCapture capture;
  h.record(directive_event("new"));
  // The cap covers both lists together, so taking reports does not make room for new ones.
  EXPECT_EQ(h.unsent().size() + h.taken().size(), 256u);
  auto logged = capture.records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, c.message);
  EXPECT_EQ(logged[0].level, log::Level::error);
  EXPECT_EQ(logged[0].target, "lw_uplink");
  EXPECT_EQ(logged[0].field("cap"), "256");
  EXPECT_EQ(logged[0].field("seq"), std::to_string(c.evicted_seq));
  // The new report is always kept.
  EXPECT_EQ(directive_of(h.unsent().back()), "new");
}

// With all 256 taken, the new report is the only unsent one. Evicting from the unsent list would
// lose it at once, which is why taken reports have to go first.
INSTANTIATE_TEST_SUITE_P(Holdover, HoldoverEviction,
                         ::testing::Values(EvictCase{"NoneTakenDropsOldestUnsent", 0, 0, kUnsentEvictText},
                                           EvictCase{"SomeTakenDropsOldestTaken", 3, 0, kTakenEvictText},
                                           EvictCase{"AllTakenKeepsTheNewReport", 256, 0, kTakenEvictText}),
                         [](const auto& info) { return info.param.name; });

// Reports 0 to 255 are all taken, then ten more get numbers 256 to 265 and each pushes out the
// oldest taken one, 0 to 9. The merge joins the remaining 246 with the ten new ones, giving 256
// reports numbered 10 to 265.
TEST(ReportHoldover, MergeOverCapKeepsTheNewest) {
  ReportHoldover h;
  for (int i = 0; i < 256; ++i) h.record(directive_event(numbered('d', i)));
  for (std::uint64_t i = 0; i < 256; ++i) h.move_pending(i);
  for (int i = 0; i < 10; ++i) h.record(directive_event(numbered('l', i)));  // evict 10 taken
  h.merge();
  auto all = h.snapshot_unsent();
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(all.front().seq, 10u);
  EXPECT_EQ(all.back().seq, 265u);
}

// ---- offer_report and the replay.
struct OfferCase {
  std::string name;
  ConnectorReport report;
  // The expected return value of offer_report, true only for the timeline start, update and stop
  // rows.
  bool timeline;
  std::optional<MessageClass> cls;  // none: nothing reaches the writer
};
class OfferReportTable : public ::testing::TestWithParam<OfferCase> {};

TEST_P(OfferReportTable, ClassesAndTimelineFlag) {
  const OfferCase& c = GetParam();
  auto ch = core::Channel<ClassedItem>::unbounded();
  auto holdover = make_report_holdover();
  EXPECT_EQ(offer_report(c.report, ch.sender, holdover), c.timeline);
  auto got = ch.receiver.try_recv();
  // Has to be an ASSERT: it guarantees that c.cls holds a value before it is dereferenced below.
  ASSERT_EQ(got.has_value(), c.cls.has_value());
  if (got) {
    EXPECT_EQ(got->cls, *c.cls);
  }
}

// A timeline stop is critical while start and update are not, so under overflow the queue may shed
// the latter two but not the stop. WithheldEnded is a timeline report too, yet it sends nothing
// and returns false.
INSTANTIATE_TEST_SUITE_P(
    Offer, OfferReportTable,
    ::testing::Values(
        OfferCase{"TimelineStart", timeline::TimelineReport{timeline::TimelineStart{}}, true, MC::NonCritical},
        OfferCase{"TimelineUpdate", timeline::TimelineReport{timeline::TimelineUpdate{}}, true, MC::NonCritical},
        OfferCase{"TimelineStop", timeline::TimelineReport{timeline::TimelineStop{}}, true, MC::Critical},
        OfferCase{"OtherTrackerReportNotSent", timeline::TimelineReport{timeline::WithheldEnded{}}, false,
                  std::nullopt},
        OfferCase{"MediaCatalog", MediaCatalogChanged{}, false, MC::Critical},
        OfferCase{"UploadComplete", UploadCompleteReport{}, false, MC::Critical},
        OfferCase{"UploadFailed", UploadFailedReport{}, false, MC::Critical},
        OfferCase{"Preload", std::vector<PreloadCandidate>{}, false, MC::NonCritical},
        OfferCase{"Playlists", PlaylistsChanged{}, false, MC::Critical},
        OfferCase{"Shell", directive_event("x"), false, MC::Critical},
        OfferCase{"ConnectorStatus", ConnectorStatusChanged{}, false, MC::Critical}),
    [](const auto& info) { return info.param.name; });

TEST(OfferReport, ShellEventOfferedWithoutWriterIsReplayedInOrderAtTheNextConnection) {
  auto holdover = make_report_holdover();
  auto first = core::Channel<ClassedItem>::unbounded();
  offer_report(directive_event("a"), first.sender, holdover);
  // The writer takes "a", then the connection ends.
  auto a = first.receiver.try_recv();
  ASSERT_TRUE(a);
  // Plays the writer's part by marking the report as taken, using the sequence number that
  // travelled with the item.
  holdover->with([&](ReportHoldover& h) { h.move_pending(std::get<ShellEventItem>(a->item).seq); });
  { auto gone = std::move(first.receiver); }
  offer_report(directive_event("b"), first.sender, holdover);  // no writer: dropped, still held

  auto second = core::Channel<ClassedItem>::unbounded();
  // Counts both reports: "a", which the first writer had taken, and "b", which never reached one.
  // A report being taken does not exempt it from replay.
  EXPECT_EQ(replay_report_holdover(second.sender, holdover), 2u);
  std::vector<std::pair<std::uint64_t, std::string>> got;
  while (auto c = second.receiver.try_recv()) {
    EXPECT_EQ(c->cls, MC::Critical);
    auto& e = std::get<ShellEventItem>(c->item);
    got.emplace_back(e.seq, std::get<SourceDirectiveStatus>(e.event).directive_id);
  }
  // Replayed reports keep the numbers from their first recording, so a later move_pending still
  // finds the right one.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "a"}, {1, "b"}}));
}

// An upload result is held from the offer until it is delivered: a writer
// that ends with it still queued leaves it for the next connection.
TEST(OfferReport, UploadResultIsHeldUntilDelivered) {
  auto holdover = make_report_holdover();
  auto first = core::Channel<ClassedItem>::unbounded();
  offer_report(UploadCompleteReport{"m-1", "h", 1}, first.sender, holdover);
  auto taken = first.receiver.try_recv();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->cls, MC::Critical);
  // Kept for the release at the end, since a held upload is let go by its number and not by its
  // media id.
  const std::uint64_t seq = std::get<UploadResultItem>(taken->item).seq;
  { auto gone = std::move(first.receiver); }  // that writer ended before sending it
  offer_report(UploadFailedReport{"m-2", "r"}, first.sender, holdover);  // no writer: held

  auto second = core::Channel<ClassedItem>::unbounded();
  // Includes "m-1" although the first writer had already pulled it from the channel, because
  // receiving an item does not release it.
  EXPECT_EQ(send_held_uploads(second.sender, holdover), 2u);
  std::vector<std::string> ids;
  while (auto c = second.receiver.try_recv()) {
    std::visit([&](const auto& r) { ids.push_back(r.media_id); }, std::get<UploadResultItem>(c->item).report);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"m-1", "m-2"}));
  // Sending the results again left both of them held. Releasing one by number leaves only the
  // other, so the count goes from 2 to 1.
  holdover->with([&](ReportHoldover& h) { h.release_upload(seq); });
  EXPECT_EQ(holdover->with([](const ReportHoldover& h) { return h.uploads().size(); }), 1u);
}

// A writer channel that refuses a report (full, or closed) does not count
// it as sent; the holdover keeps it for the next connection.
TEST(OfferReport, ReplayCountsOnlyWhatTheWriterChannelTook) {
  auto holdover = make_report_holdover();
  for (const char* id : {"a", "b", "c"}) holdover->with([&](ReportHoldover& h) { h.record(directive_event(id)); });
  // There is room for two of the three reports, so the third is refused and must not be counted.
  auto narrow = core::Channel<ClassedItem>::bounded(2);
  EXPECT_EQ(replay_report_holdover(narrow.sender, holdover), 2u);
  // Even the two accepted reports remain unsent in the holdover, since being queued on a channel
  // is not yet being taken by a writer.
  EXPECT_EQ(holdover->with([](const ReportHoldover& h) { return h.unsent().size(); }), 3u);

  auto closed = core::Channel<ClassedItem>::unbounded();
  { auto gone = std::move(closed.receiver); }
  EXPECT_EQ(replay_report_holdover(closed.sender, holdover), 0u);
  EXPECT_EQ(holdover->with([](const ReportHoldover& h) { return h.unsent().size(); }), 3u);
}

TEST(OfferReport, HeldUploadsCountOnlyWhatTheWriterChannelTook) {
  auto holdover = make_report_holdover();
  for (const char* id : {"m-1", "m-2", "m-3"})
    holdover->with([&](ReportHoldover& h) { h.hold_upload(UploadResult{UploadFailedReport{id, "r"}}); });
  // With one slot, only the oldest upload fits; the check on "m-1" shows that the sending order is
  // oldest first.
  auto narrow = core::Channel<ClassedItem>::bounded(1);
  EXPECT_EQ(send_held_uploads(narrow.sender, holdover), 1u);
  const std::optional<ClassedItem> first = narrow.receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<UploadFailedReport>(std::get<UploadResultItem>(first->item).report).media_id, "m-1");

  auto closed = core::Channel<ClassedItem>::unbounded();
  { auto gone = std::move(closed.receiver); }
  EXPECT_EQ(send_held_uploads(closed.sender, holdover), 0u);
  // Still three, including "m-1", which was accepted and received above: neither step releases an
  // upload.
  EXPECT_EQ(holdover->with([](const ReportHoldover& h) { return h.uploads().size(); }), 3u);
}

TEST(ReportHoldover, UploadResultsPastTheirCapDropTheOldestWithAnError) {
  log::ScopedCapture capture;
  ReportHoldover holdover;
  // The <= is deliberate: it holds one result more than the cap, numbered 0 up to upload_cap, so
  // exactly one must go. Number 0 is dropped and 1 becomes the front.
  for (std::size_t i = 0; i <= ReportHoldover::upload_cap; ++i) {
    holdover.hold_upload(UploadFailedReport{numbered('m', static_cast<int>(i)), "r"});
  }
  ASSERT_EQ(holdover.uploads().size(), ReportHoldover::upload_cap);
  EXPECT_EQ(holdover.uploads().front().seq, 1u);
  // Filters by message, since the capture has been running from the start of the filling and not
  // just for the last call.
  const auto dropped = capture.with_message("upload result holdover full; dropping the oldest unsent upload result");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::error);
  EXPECT_EQ(dropped[0].field("seq"), "0");
}

}  // namespace
}  // namespace lw::uplink
