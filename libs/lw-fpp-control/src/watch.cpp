/*
 * Reads one FPP playlist again and again and declares it as an interactive pool when its digest
 * changes or a redeclare is asked for. A pass of PoolWatch reads playlist and schedule and hashes
 * the entries; it then either affirms the last revision or assigns identities, saves the item
 * store, affirms and sends a declaration. The free functions below do the work without I/O:
 * list_pool_entries flattens the playlist, and the validation, digest and declaration build on
 * that flat list. The item store is loaded once, before the first pass, and lives in memory from
 * then on.
 */
#include "lw/fpp/watch.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <unordered_map>

#include "lw/core/select.hpp"
#include "lw/fpp/identity.hpp"
#include "lw/log/log.hpp"
#include "lw/log/repeat.hpp"

namespace lw::fpp {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kWatchTarget = "lw_fpp_control::watch";

// Treats an absent text and an empty one alike. The pointer leads into the argument, so it is good
// only as long as that optional is.
const std::string* watch_non_empty(const std::optional<std::string>& text) {
  return text && !text->empty() ? &*text : nullptr;
}

// Turns one FPP entry into the flat form that the digest, the validation and the declaration
// share. The caller gives the index, since an entry does not know its place in the whole playlist.
PoolEntry watch_entry(const FppEntry& e, std::uint64_t index, PoolSection section) {
  PoolEntry out;
  out.index = index;
  out.section = section;
  const bool media = e.type == "media";
  if (e.type == "sequence" || e.type == "both") {
    out.kind = PlaylistItemType::sequence;
  } else if (media) {
    out.kind = PlaylistItemType::media;
  } else {
    // Any other type lands here, "playlist" and an empty type included; fpp_type keeps the
    // difference, and validate_pool relies on it to find sub-playlists.
    out.kind = PlaylistItemType::command;
  }
  // A plain "sequence" entry with a media name does not carry it over as media_name, though the
  // name search below may still pick it when the sequence name is empty.
  if ((media || e.type == "both") && watch_non_empty(e.media_name)) out.media_name = e.media_name;

  // A media entry is known by its file first, every other by its sequence.
  const std::array<const std::optional<std::string>*, 5> order =
      media ? std::array{&e.media_name, &e.sequence_name, &e.command, &e.script_name, &e.name}
            : std::array{&e.sequence_name, &e.media_name, &e.command, &e.script_name, &e.name};
  for (const std::optional<std::string>* candidate : order) {
    if (const std::string* text = watch_non_empty(*candidate)) {
      out.name = *text;
      break;
    }
  }
  // The name is never left empty: an entry of type "pause" without any text is called "pause", one
  // without a type "unknown".
  if (out.name.empty()) out.name = media ? "media" : (e.type.empty() ? "unknown" : e.type);
  out.fpp_type = e.type.empty() ? "unknown" : e.type;
  out.duration_ms = duration_ms_of(e.duration);
  return out;
}

// Runs `job` on the blocking pool when there is one, else right here.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> watch_blocking(core::BlockingPool* pool, F job) {
  // Without a pool the job holds up the calling coroutine's thread until it is done.
  if (!pool) co_return job();
  auto running = pool->run(std::move(job));
  co_return core::value_or_rethrow(co_await std::move(running));
}

// The state of one watch between passes. Passes run strictly one after another inside run(), so
// the members need no lock.
class PoolWatch {
 public:
  PoolWatch(PoolWatchSettings settings, FppClientPtr client, core::Receiver<PoolCommand> commands,
            core::Sender<PoolDeclaration> declarations, PoolAffirmationSender affirmation, core::CancelToken stop)
      : s_(std::move(settings)),
        client_(std::move(client)),
        commands_(std::move(commands)),
        declarations_(std::move(declarations)),
        affirmation_(std::move(affirmation)),
        stop_(std::move(stop)),
        repeats_(client_->time()) {}

  // Loads the store, then alternates a pass with a wait. It ends when the token is cancelled, the
  // command channel is closed or the declaration receiver is gone.
  asio::awaitable<void> run() {
    std::filesystem::path file = s_.items_file;
    auto load = [file]() { return load_item_store(file); };
    items_ = co_await watch_blocking(s_.blocking, std::move(load));
    bool forced = true;  // the first pass
    for (;;) {
      const bool go_on = co_await pass(forced);
      if (!go_on) co_return;
      // retry_soon_ holds for one wait only: it is cleared here, and the next failed read has to
      // set it again.
      const std::chrono::nanoseconds delay = retry_soon_ ? std::chrono::nanoseconds(kPoolRetryDelay) : s_.pass_interval;
      retry_soon_ = false;
      core::TimeSource& time = client_->time();
      // The delay counts from the end of the pass, so a slow read pushes the next one back instead
      // of making passes overlap.
      const core::SteadyTime due = time.steady_now() + std::chrono::duration_cast<core::SteadyClock::duration>(delay);
      // Strict order on every wake-up: the token, a command, the closed
      // channel, the delay.
      auto woke = co_await core::select_from<"stop", "command", "due">(0, core::on_cancelled(stop_),
                                                                       core::on_recv(commands_),
                                                                       core::on_deadline(time, due));
      if (woke.is<"stop">()) co_return;
      if (woke.is<"command">()) {
        const std::optional<PoolCommand>& command = woke.get<"command">();
        if (!command) co_return;
        if (*command == PoolCommand::redeclare) redeclare_pending_ = true;
      }
      // Taken from the member, not from the command just received, so a redeclare whose pass
      // failed to read the playlist is still forced on the next one. A wake-up by the delay gives
      // an ordinary pass unless one is pending.
      forced = redeclare_pending_;
    }
  }

 private:
  // False when the task must stop (the declaration receiver is gone).
  asio::awaitable<bool> pass(bool forced) {
    repeats_.flush();
    auto reading = read_fpp_playlist(client_, s_.playlist);
    FppResult<FppPlaylist> playlist = co_await std::move(reading);
    if (!playlist) {
      const std::string error = playlist.error().text();
      // Retried every two seconds while FPP's API is down: the first line
      // as it is, then a count a minute.
      repeats_.warn(kWatchTarget, "pool read failed; the last declared pool stands, the lease does not", "",
                    {{"playlist", s_.playlist}, {"error", error}});
      // Takes the affirmation back, since the pool can't be confirmed now. last_digest_ and
      // last_revision_ stay, so an unchanged pool is simply affirmed again after the next good
      // read.
      affirmation_.send(std::nullopt);
      retry_soon_ = true;
      co_return true;
    }

    auto schedule_reading = read_fpp_schedule(client_);
    FppResult<std::vector<FppScheduleEntry>> schedule = co_await std::move(schedule_reading);
    // Stays false when the schedule can't be read: that costs the Scheduled problem but does not
    // stop the pass.
    bool scheduled = false;
    if (schedule) {
      scheduled = schedule_enables(*schedule, s_.playlist);
    } else {
      const std::string error = schedule.error().text();
      log::debug(kWatchTarget, "schedule read failed; not asserting Scheduled", {{"error", error}});
    }

    const std::array<std::pair<std::string, FppPlaylist>, 1> pool{std::pair{s_.playlist, *playlist}};
    std::string digest = compute_pool_digest(pool);

    // Compared before any identity is assigned, so an unchanged pool touches neither the item
    // store nor its file. On the first pass there is no last digest, and the pool is declared in
    // any case.
    if (last_digest_ && *last_digest_ == digest && !forced) {
      if (last_revision_) affirm(*last_revision_, std::move(digest));
      co_return true;
    }

    DeclaredPool declared = declare_interactive_pool(items_, *playlist, s_.playlist, scheduled);
    // Runs while this coroutine is suspended, so items_ is not changed during the save. It comes
    // before the affirmation and the declaration, so that no identity is announced before the save
    // has run.
    auto save = [this]() { save_item_store(items_); };
    co_await watch_blocking(s_.blocking, std::move(save));
    const std::uint64_t revision = declared.playlist.playlist_revision;
    last_revision_ = revision;
    affirm(revision, digest);
    // Problems do not hold the declaration back; they are logged here and travel with it to the
    // receiver.
    if (!declared.problems.empty()) {
      const std::string problems = problems_text(declared.problems);
      log::warn(kWatchTarget, "interactive pool needs owner attention",
                {{"playlist", s_.playlist}, {"problems", problems}});
    }
    const std::uint64_t count = declared.playlist.items.size();
    log::info(kWatchTarget, "declaring interactive pool",
              {{"playlist", s_.playlist}, {"revision", revision}, {"items", count}, {"forced", forced}});
    // Cleared only now, after the playlist was read and the store saved; clearing it earlier would
    // lose the request when a read fails.
    redeclare_pending_ = false;
    last_digest_ = digest;

    // Moves the playlist, the problems and the digest away, so the revision, the item count and
    // last_digest_ have to be taken before this.
    PoolDeclaration declaration{{std::move(declared.playlist)}, std::move(declared.problems), std::move(digest)};
    auto sending = declarations_.send(std::move(declaration));
    const core::SendResult sent = co_await std::move(sending);
    // Any result but sent ends the watch, as nobody is left to take a declaration.
    co_return sent == core::SendResult::sent;
  }

  void affirm(std::uint64_t revision, std::string digest) {
    affirmation_.send(PoolAffirmation{{PlaylistAffirmation{s_.playlist, revision}}, std::move(digest)});
  }

  PoolWatchSettings s_;
  FppClientPtr client_;
  core::Receiver<PoolCommand> commands_;
  core::Sender<PoolDeclaration> declarations_;
  PoolAffirmationSender affirmation_;
  core::CancelToken stop_;
  ItemStore items_;
  // Empty until the first declaration, which is why a failed first pass needs no forced retry: the
  // next good read declares anyway.
  std::optional<std::string> last_digest_;
  std::optional<std::uint64_t> last_revision_;
  // Set by a redeclare command and kept across failed passes until a declaration is built.
  bool redeclare_pending_ = false;
  bool retry_soon_ = false;
  // Has to stand after client_, because members are initialised in the order they are declared and
  // this one asks client_ for its time source.
  log::RepeatGate repeats_;
};

// Holds the watch by value in the coroutine frame, so the object behind run()'s this pointer lives
// until run() has ended.
asio::awaitable<void> watch_run(std::shared_ptr<PoolWatch> watch) { co_await watch->run(); }

}  // namespace

// Rounds to whole milliseconds: 2.5 s gives 2500. Absent, NaN, infinite, zero and negative values
// give nothing, but a tiny positive one such as 0.0004 s rounds to 0 and is still a value.
std::optional<std::uint64_t> duration_ms_of(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  const double ms = std::round(*seconds * 1000.0);
  // 2^64 as a double: anything at or above it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  // Converting a double of this size to uint64 is undefined behaviour, so the test must come
  // before the cast. It also catches a product that overflowed to infinity.
  if (ms >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Numbers the entries straight through the three sections. With 2 lead-in, 3 main and 1 lead-out
// entries, main gets 2 to 4 and lead-out 5.
std::vector<PoolEntry> list_pool_entries(const FppPlaylist& playlist) {
  std::vector<PoolEntry> out;
  out.reserve(playlist.lead_in.size() + playlist.main_playlist.size() + playlist.lead_out.size());
  const std::array<std::pair<const std::vector<FppEntry>*, PoolSection>, 3> sections{
      std::pair{&playlist.lead_in, PoolSection::lead_in}, std::pair{&playlist.main_playlist, PoolSection::main},
      std::pair{&playlist.lead_out, PoolSection::lead_out}};
  for (const auto& [entries, section] : sections)
    for (const FppEntry& entry : *entries) out.push_back(watch_entry(entry, out.size(), section));
  return out;
}

// Collects each finding instead of stopping at the first, in a fixed order. The entries must come
// from list_pool_entries on the same playlist, as the lead-in count is taken from one and the
// indices from the other.
std::vector<PoolProblem> validate_pool(const FppPlaylist& playlist, const std::vector<PoolEntry>& entries,
                                       bool scheduled) {
  std::vector<PoolProblem> problems;
  if (entries.empty()) problems.emplace_back(Empty{});
  if (!playlist.lead_in.empty()) {
    LeadInPresent lead_in{playlist.lead_in.size(), {}};
    for (const PoolEntry& entry : entries)
      if (entry.section == PoolSection::lead_in) lead_in.indices.push_back(entry.index);
    problems.emplace_back(std::move(lead_in));
  }
  if (scheduled) problems.emplace_back(Scheduled{});

  // Keeps the order of first appearance, which the unordered map would lose. Sequences a, b, a
  // give first_seen {a, b} and counts a=2, b=1, so one problem for a with 2 occurrences. The views
  // point into entries, which outlives them.
  std::vector<std::string_view> first_seen;
  std::unordered_map<std::string_view, std::uint64_t> counts;
  for (const PoolEntry& entry : entries) {
    if (entry.kind != PlaylistItemType::sequence) continue;
    if (counts[entry.name]++ == 0) first_seen.push_back(entry.name);
  }
  for (std::string_view name : first_seen)
    if (counts[name] > 1) problems.emplace_back(AmbiguousSequence{std::string(name), counts[name]});

  // Indices start at 0, so a pool of exactly kPoolIndexRange entries still fits, and the first
  // index out of reach equals the range itself.
  if (entries.size() > kPoolIndexRange) problems.emplace_back(BeyondDeclaredIndexRange{kPoolIndexRange});
  for (const PoolEntry& entry : entries)
    if (entry.fpp_type == "playlist") problems.emplace_back(SubPlaylistEntry{entry.index, entry.name});
  return problems;
}

std::string problem_text(const PoolProblem& problem) {
  // Needs one overload for each alternative of PoolProblem; std::visit does not compile when one
  // is left out.
  struct Printer {
    std::string out;
    // The first field also opens the brace. LeadInPresent with lead-in entries 0 and 1 thus
    // becomes "LeadInPresent { count: 2, indices: [0, 1] }".
    void field(std::string_view name, std::uint64_t n, bool first) {
      out += first ? " { " : ", ";
      out += name;
      out += ": ";
      out += std::to_string(n);
    }
    void operator()(const LeadInPresent& p) {
      out = "LeadInPresent";
      field("count", p.count, true);
      out += ", indices: [";
      for (std::size_t i = 0; i < p.indices.size(); ++i) out += (i ? ", " : "") + std::to_string(p.indices[i]);
      out += "] }";
    }
    void operator()(const Scheduled&) { out = "Scheduled"; }
    void operator()(const AmbiguousSequence& p) {
      out = "AmbiguousSequence { sequence_name: ";
      log::append_quoted(out, p.sequence_name);
      // Not first, because the brace was already opened by hand before the quoted name.
      field("occurrences", p.occurrences, false);
      out += " }";
    }
    void operator()(const BeyondDeclaredIndexRange& p) {
      out = "BeyondDeclaredIndexRange";
      field("first_unreachable_index", p.first_unreachable_index, true);
      out += " }";
    }
    void operator()(const SubPlaylistEntry& p) {
      out = "SubPlaylistEntry";
      field("index", p.index, true);
      out += ", name: ";
      log::append_quoted(out, p.name);
      out += " }";
    }
    void operator()(const Empty&) { out = "Empty"; }
  };
  Printer printer;
  std::visit(printer, problem);
  return std::move(printer.out);
}

std::string problems_text(const std::vector<PoolProblem>& problems) {
  std::string out = "[";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) out += ", ";
    out += problem_text(problems[i]);
  }
  out += "]";
  return out;
}

// Hashes each playlist's name, its entry count and each entry's name and media file. Types,
// durations, sections and the schedule do not go in, so a change in those alone leaves the digest
// as it was.
std::string compute_pool_digest(std::span<const std::pair<std::string, FppPlaylist>> playlists) {
  std::vector<const std::pair<std::string, FppPlaylist>*> ordered;
  for (const auto& pair : playlists) ordered.push_back(&pair);
  // Sorting by name makes the digest independent of the order the playlists are given in; equal
  // names keep their given order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string bytes;
  for (const auto* pair : ordered) {
    const std::vector<PoolEntry> entries = list_pool_entries(pair->second);
    append_framed(bytes, pair->first);
    append_u32_be(bytes, static_cast<std::uint32_t>(entries.size()));
    for (const PoolEntry& entry : entries) {
      append_framed(bytes, entry.name);
      // An absent media file is written as an empty text, so each entry adds the same two fields.
      append_framed(bytes, entry.media_name.value_or(std::string()));
    }
  }
  return sha256_hex(bytes);
}

// An entry without an enabled value counts as disabled, and the playlist name must match exactly.
// Dates and times of the entry are not looked at.
bool schedule_enables(const std::vector<FppScheduleEntry>& schedule, std::string_view playlist) {
  for (const FppScheduleEntry& entry : schedule)
    if (entry.enabled && *entry.enabled != 0 && entry.playlist && *entry.playlist == playlist) return true;
  return false;
}

// Works on the caller's store in memory only; PoolWatch saves it afterwards. Validation problems
// do not keep entries out of the report.
DeclaredPool declare_interactive_pool(ItemStore& items, const FppPlaylist& playlist, const std::string& name,
                                      bool scheduled) {
  const std::vector<PoolEntry> entries = list_pool_entries(playlist);
  DeclaredPool out;
  out.problems = validate_pool(playlist, entries, scheduled);
  AssignedIdentities assigned = assign_item_identities(items, name, entries);
  out.playlist.name = name;
  out.playlist.playlist_revision = assigned.revision;
  // Identity i belongs to entry i; the smaller size keeps the loop inside both lists.
  const std::size_t n = std::min(entries.size(), assigned.identities.size());
  out.playlist.items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const PoolEntry& entry = entries[i];
    out.playlist.items.push_back(PlaylistItemReport{std::move(assigned.identities[i]), entry.name, entry.kind,
                                                    entry.media_name, entry.duration_ms});
  }
  return out;
}

asio::awaitable<void> run_pool_watch(PoolWatchSettings settings, FppClientPtr client,
                                     core::Receiver<PoolCommand> commands, core::Sender<PoolDeclaration> declarations,
                                     PoolAffirmationSender affirmation, core::CancelToken stop) {
  auto watch = std::make_shared<PoolWatch>(std::move(settings), std::move(client), std::move(commands),
                                           std::move(declarations), std::move(affirmation), std::move(stop));
  co_await watch_run(watch);
}

core::Task<void> spawn_pool_watch(asio::any_io_executor executor, PoolWatchSettings settings, FppClientPtr client,
                                  core::Receiver<PoolCommand> commands, core::Sender<PoolDeclaration> declarations,
                                  PoolAffirmationSender affirmation, core::CancelToken stop) {
  return core::spawn(std::move(executor), run_pool_watch(std::move(settings), std::move(client), std::move(commands),
                                                         std::move(declarations), std::move(affirmation),
                                                         std::move(stop)));
}

}  // namespace lw::fpp
