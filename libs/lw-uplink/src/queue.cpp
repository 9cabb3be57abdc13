/*
 * Sorts outgoing reports by how much their loss matters and keeps copies of those that must
 * survive a lost connection. offer_report gives each ShellEvent and upload result a sequence
 * number in the shared ReportHoldover, then sends it to the writer channel with that number; other
 * reports are only classified and sent. After a reconnect, replay_report_holdover and
 * send_held_uploads offer the held records again. OutboundQueue is a separate two-lane buffer that
 * sheds non-critical items when its normal lane overflows.
 */
#include "lw/uplink/queue.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "lw/log/log.hpp"
#include "log_target.hpp"

namespace lw::uplink {

namespace {

constexpr std::string_view kQueueLogTarget = "lw_uplink::queue";

}  // namespace

// The priority lane has no limit; only the normal lane is measured against capacity_. With
// capacity 2 and a lane of [NonCritical, Critical], pushing a Critical drops the first item. With
// [Critical, Critical], pushing a NonCritical drops the new item itself, as it is the only
// candidate.
void OutboundQueue::push(OutboundItem item, MessageClass cls) {
  if (cls == MessageClass::Priority) {
    priority_.push_back(ClassedItem{std::move(item), cls});
    return;
  }
  normal_.push_back(ClassedItem{std::move(item), cls});
  while (normal_.size() > capacity_) {
    auto victim = std::find_if(normal_.begin(), normal_.end(),
                               [](const ClassedItem& c) { return c.cls == MessageClass::NonCritical; });
    if (victim == normal_.end()) return;  // critical only: may pass the capacity
    normal_.erase(victim);
    ++dropped_;
    log::warn(kQueueLogTarget, "outbound queue overflow: dropped oldest non-critical message",
              {{"dropped_total", dropped_}});
  }
}

// Drains the priority lane completely before touching the normal one; within a lane the order is
// first in, first out.
std::optional<ClassedItem> OutboundQueue::pop() {
  std::deque<ClassedItem>& lane = priority_.empty() ? normal_ : priority_;
  if (lane.empty()) return std::nullopt;
  ClassedItem out = std::move(lane.front());
  lane.pop_front();
  return out;
}

// Numbers grow by one per record, so they double as the age order that merge() sorts by.
std::uint64_t ReportHoldover::record(ShellEvent event) {
  const std::uint64_t seq = next_seq_++;
  unsent_.push_back(HeldReport{seq, std::move(event)});
  trim();
  return seq;
}

// The cap covers both lists together. Reports already taken go first, since losing one only loses
// its replay, while an unsent one may never go out at all. With cap 3, taken [1] and unsent [2, 3,
// 4], number 1 is dropped.
void ReportHoldover::trim() {
  while (unsent_.size() + taken_.size() > cap) {
    if (!taken_.empty()) {
      const std::uint64_t seq = taken_.front().seq;
      taken_.pop_front();
      log::error(kUplinkLogTarget, "directive report holdover full; dropping the oldest report already sent",
                 {{"cap", cap}, {"seq", seq}});
      continue;
    }
    // With taken_ empty and the total above cap, unsent_ must hold an element, so front() is
    // valid.
    const std::uint64_t seq = unsent_.front().seq;
    unsent_.pop_front();
    log::error(kUplinkLogTarget,
               "directive report holdover full; dropping the oldest unsent report - its round will hang to its "
               "12.11 deadline",
               {{"cap", cap}, {"seq", seq}});
  }
}

// Puts taken reports back among the unsent so they are offered again. Taken [2] and unsent [1, 3]
// join as [2, 1, 3], and the sort restores [1, 2, 3].
void ReportHoldover::merge() {
  if (taken_.empty()) return;
  std::deque<HeldReport> merged;
  std::move(taken_.begin(), taken_.end(), std::back_inserter(merged));
  std::move(unsent_.begin(), unsent_.end(), std::back_inserter(merged));
  std::stable_sort(merged.begin(), merged.end(),
                   [](const HeldReport& a, const HeldReport& b) { return a.seq < b.seq; });
  unsent_ = std::move(merged);
  taken_.clear();
  trim();
}

std::vector<HeldReport> ReportHoldover::snapshot_unsent() const { return {unsent_.begin(), unsent_.end()}; }

// The total stays the same, so no trim is needed. A number that is no longer in unsent_, for
// example because trim() dropped it, is ignored.
void ReportHoldover::move_pending(std::uint64_t seq) {
  auto it = std::find_if(unsent_.begin(), unsent_.end(), [seq](const HeldReport& h) { return h.seq == seq; });
  if (it == unsent_.end()) return;
  taken_.push_back(std::move(*it));
  unsent_.erase(it);
}

// Uploads have their own counter and cap, so they never push out directive reports, and their
// numbers must not be mixed with those of record().
std::uint64_t ReportHoldover::hold_upload(UploadResult report) {
  const std::uint64_t seq = next_upload_seq_++;
  uploads_.push_back(HeldUpload{seq, std::move(report)});
  while (uploads_.size() > upload_cap) {
    const std::uint64_t dropped = uploads_.front().seq;
    uploads_.pop_front();
    log::error(kUplinkLogTarget, "upload result holdover full; dropping the oldest unsent upload result",
               {{"cap", upload_cap}, {"seq", dropped}});
  }
  return seq;
}

// Sending does not remove an upload result; it stays held until this call, which the session makes
// once a later frame from the service settles it. An unknown number changes nothing.
void ReportHoldover::release_upload(std::uint64_t seq) {
  std::erase_if(uploads_, [seq](const HeldUpload& h) { return h.seq == seq; });
}

SharedHoldover make_report_holdover() {
  return std::make_shared<core::Guarded<ReportHoldover>>("unflushed lock");
}

namespace {

struct ReportClassifier {
  std::optional<ClassedItem> operator()(const timeline::TimelineReport& r) const {
    return std::visit(
        [](const auto& t) -> std::optional<ClassedItem> {
          using T = std::decay_t<decltype(t)>;
          // A later update can stand in for a lost start or update, but a lost stop has no
          // successor, hence Critical below.
          if constexpr (std::is_same_v<T, timeline::TimelineStart> || std::is_same_v<T, timeline::TimelineUpdate>) {
            return ClassedItem{UplinkReport{t}, MessageClass::NonCritical};
          } else if constexpr (std::is_same_v<T, timeline::TimelineStop>) {
            return ClassedItem{UplinkReport{t}, MessageClass::Critical};
          } else {
            return std::nullopt;
          }
        },
        r);
  }
  std::optional<ClassedItem> operator()(const MediaCatalogChanged&) const {
    return ClassedItem{UplinkReport{MediaCatalogReport{}}, MessageClass::Critical};
  }
  std::optional<ClassedItem> operator()(const UploadCompleteReport& r) const {
    return ClassedItem{UplinkReport{r}, MessageClass::Critical};
  }
  std::optional<ClassedItem> operator()(const UploadFailedReport& r) const {
    return ClassedItem{UplinkReport{r}, MessageClass::Critical};
  }
  std::optional<ClassedItem> operator()(const std::vector<PreloadCandidate>& r) const {
    return ClassedItem{PreloadItem{r}, MessageClass::NonCritical};
  }
  std::optional<ClassedItem> operator()(const PlaylistsChanged&) const {
    return ClassedItem{UplinkReport{PlaylistsReport{}}, MessageClass::Critical};
  }
  std::optional<ClassedItem> operator()(const ShellEvent& e) const {
    // Nothing is recorded on this path, so there is no holdover number to pass; offer_report
    // handles shell events before it gets here.
    return ClassedItem{ShellEventItem{e, 0}, MessageClass::Critical};
  }
  std::optional<ClassedItem> operator()(const ConnectorStatusChanged&) const {
    return ClassedItem{ConnectorStatusItem{}, MessageClass::Critical};
  }
};

// Moves out of the report only when it matches; otherwise the report is left intact, and
// offer_report relies on this to classify it afterwards.
std::optional<UploadResult> upload_result_of(ConnectorReport&& report) {
  if (auto* done = std::get_if<UploadCompleteReport>(&report)) return UploadResult{std::move(*done)};
  if (auto* failed = std::get_if<UploadFailedReport>(&report)) return UploadResult{std::move(*failed)};
  return std::nullopt;
}

bool is_timeline_report(const ConnectorReport& report) {
  const auto* t = std::get_if<timeline::TimelineReport>(&report);
  return t != nullptr && !std::holds_alternative<timeline::WithheldEnded>(*t);
}

}  // namespace

std::optional<ClassedItem> classify_report(const ConnectorReport& report) {
  return std::visit(ReportClassifier{}, report);
}

// Returns true only for timeline reports other than WithheldEnded, whether or not the writer
// accepted them; the session then resets its heartbeat timer and queues a keepalive.
bool offer_report(ConnectorReport report, WriterSender& writer, const SharedHoldover& holdover) {
  const bool timeline = is_timeline_report(report);
  if (auto* event = std::get_if<ShellEvent>(&report)) {
    // Recorded before sending, so the item carries its number and a refused send still leaves a
    // copy for the next replay. The lock is released before try_send.
    const std::uint64_t seq = holdover->with([&](ReportHoldover& h) { return h.record(*event); });
    writer.try_send(ClassedItem{ShellEventItem{std::move(*event), seq}, MessageClass::Critical});
    return timeline;
  }
  if (std::optional<UploadResult> upload = upload_result_of(std::move(report))) {
    const std::uint64_t seq = holdover->with([&](ReportHoldover& h) { return h.hold_upload(*upload); });
    writer.try_send(ClassedItem{UploadResultItem{std::move(*upload), seq}, MessageClass::Critical});
    return timeline;
  }
  std::optional<ClassedItem> item = classify_report(report);
  if (item) writer.try_send(std::move(*item));  // closed: no writer, dropped without a message
  return timeline;
}

namespace {

// Offers one item per held record, after the holdover's lock is released;
// counts the ones the writer channel took. A refused one stays held.
template <class Held, class MakeItem>
std::size_t offer_held(WriterSender& writer, std::vector<Held>& held, MakeItem make_item) {
  std::size_t sent = 0;
  for (Held& h : held) {
    if (writer.try_send(make_item(h)) == core::SendResult::sent) ++sent;
  }
  return sent;
}

}  // namespace

std::size_t replay_report_holdover(WriterSender& writer, const SharedHoldover& holdover) {
  // A send may wake the writer, which takes the holdover's lock when it takes
  // a report. The session, the caller here, is the only one that offers
  // reports to the writer, so no newer report can come between.
  std::vector<HeldReport> unsent = holdover->with([](ReportHoldover& h) {
    // Merging first brings back what an earlier connection took. The snapshot is a copy, so the
    // records stay held while they are offered.
    h.merge();
    return h.snapshot_unsent();
  });
  return offer_held(writer, unsent, [](HeldReport& r) {
    return ClassedItem{ShellEventItem{std::move(r.event), r.seq}, MessageClass::Critical};
  });
}

std::size_t send_held_uploads(WriterSender& writer, const SharedHoldover& holdover) {
  // Copies under the lock and removes nothing, so a result not yet released goes out again on each
  // new connection.
  std::vector<HeldUpload> held = holdover->with([](const ReportHoldover& h) {
    return std::vector<HeldUpload>(h.uploads().begin(), h.uploads().end());
  });
  return offer_held(writer, held, [](HeldUpload& u) {
    return ClassedItem{UploadResultItem{std::move(u.report), u.seq}, MessageClass::Critical};
  });
}

}  // namespace lw::uplink
