/*
 * Checks how sequence names are picked out of log lines and how a task follows a growing log file
 * and sends those names over a channel. The first part feeds single lines to queued_sequence, and
 * the second runs run_rf_tailer on a real file in a temporary folder. Time there is virtual, so a
 * pass happens when a test moves the clock on by 500 ms. A test prepares the log, calls start
 * once, runs passes, and then compares what names takes from the channel.
 */
#include "lw/fpp_adapter/rf_tailer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fpp_test_util.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp_adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::append_text;

// The tests count captured log records by these texts, so a change to the tailer's wording has to
// be made here too.
constexpr std::string_view kTruncated = "RF log truncated; reopening";
constexpr std::string_view kReadError = "RF log read error; reopening";

std::string queue_line(std::string_view name, std::string_view kind = "winning") {
  // The line ends in a newline because the tailer holds back a line until it has ended.
  return "2026-12-13 21:00:00 INFO Queuing " + std::string(kind) + " sequence " + std::string(name) +
         " at index 3\n";
}

// ---- The pattern, line by line.

struct QueuedLineCase {
  const char* name;
  std::string line;
  // nullopt means the line queues nothing, which is different from a match with an empty name.
  std::optional<std::string> want;
};
// GoogleTest finds this overload by argument lookup and prints the case name on a failure instead
// of the raw bytes of the struct.
void PrintTo(const QueuedLineCase& c, std::ostream* os) { *os << c.name; }

class QueuedSequenceTest : public ::testing::TestWithParam<QueuedLineCase> {};

TEST_P(QueuedSequenceTest, FindsTheQueuedName) { EXPECT_EQ(queued_sequence(GetParam().line), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    RfLogLines, QueuedSequenceTest,
    ::testing::Values(
        QueuedLineCase{"WinningAfterTimeStamp",
                       "[2026-12-13 20:00:01] Queuing winning sequence Jingle Bells.fseq at index 4\n",
                       "Jingle Bells.fseq"},
        QueuedLineCase{"Requested", "Queuing requested sequence Carol.fseq at index 0", "Carol.fseq"},
        QueuedLineCase{"ShortestNameWins", "Queuing requested sequence A at index 1 at index 2\n", "A"},
        QueuedLineCase{"OtherWordAfterQueuing", "Queuing playlist sequence Carol.fseq at index 1\n", std::nullopt},
        QueuedLineCase{"EmptyName", "Queuing winning sequence  at index 1\n", std::nullopt},
        QueuedLineCase{"NoIndex", "Queuing winning sequence Carol.fseq\n", std::nullopt},
        QueuedLineCase{"NonAsciiName", "Queuing winning sequence No\xC3\xABl \xE2\x98\x83.fseq at index 2\n",
                       "No\xC3\xABl \xE2\x98\x83.fseq"},
        QueuedLineCase{"CaseMatters", "queuing winning sequence Carol.fseq at index 1\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The task on a real file, on virtual time.

class RfTailerTest : public test::AdapterTaskTest {
 protected:
  // Moves the channel's sender into the task, so it can be called once per test. The task waits
  // before its first pass, so the log is not yet open when this returns.
  void start(RfTailerSettings settings = {}) {
    task_.emplace(core::spawn(io_.get_executor(),
                              run_rf_tailer(log_, std::move(channel_.sender), stop_, &pool_, &time_, settings)));
    settle();
  }
  // Lets the task finish its pass: it then waits for the next one.
  void settle() { ASSERT_TRUE(run_until([&] { return time_.sleepers() > 0 || task_->is_finished(); })); }
  // Runs `n` passes of 500 ms.
  void passes(int n = 1) {
    // Settling after each step lets the task go back to sleep before the clock moves again; one
    // jump of n * 500 ms would not give the task n separate waits.
    for (int i = 0; i < n; ++i) {
      time_.advance(io_, 500ms);
      settle();
    }
  }
  // Takes the names that have arrived out of the channel, so a second call without new lines gives
  // an empty list.
  std::vector<std::string> names() { return test::queued_names(channel_.receiver); }

  // Declared before log_, whose initializer uses its path.
  test_support::TempDir dir_;
  fs::path log_ = dir_.path() / "remote-falcon-listener.log";
};

TEST_F(RfTailerTest, ReadsOnlyLinesAppendedAfterItOpened) {
  append_text(log_, queue_line("Old.fseq"));
  start();
  passes();  // the first pass opens the file at its end
  EXPECT_TRUE(names().empty());

  append_text(log_, queue_line("One.fseq") + "2026-12-13 INFO vote counted\n" + queue_line("Two.fseq", "requested") +
                        queue_line("Three.fseq"));
  passes();
  EXPECT_EQ(names(), (std::vector<std::string>{"One.fseq", "Two.fseq", "Three.fseq"}));
  // One log record is written per queued name; the vote line in between adds none.
  EXPECT_EQ(capture_.count("RF queued sequence"), 3u);

  passes(3);
  EXPECT_TRUE(names().empty()) << "a line is read once";
}

TEST_F(RfTailerTest, HalfWrittenLineIsReadWholeOnceItEnds) {
  append_text(log_, "");
  start();
  passes();
  append_text(log_, "2026-12-13 INFO Queuing winning sequence Half");
  // Two passes go by on the unfinished line, so its first half must be kept across passes and
  // joined to the rest.
  passes(2);
  EXPECT_TRUE(names().empty());
  append_text(log_, " Done.fseq at index 2\n");
  passes();
  EXPECT_EQ(names(), (std::vector<std::string>{"Half Done.fseq"}));
  passes();
  EXPECT_TRUE(names().empty());
}

TEST_F(RfTailerTest, HalfWrittenMultiByteCharacterIsNoError) {
  append_text(log_, "");
  start();
  passes();
  // Decoding has to wait for the whole line: a lone \xC3 at the end of what was read would count
  // as invalid UTF-8 and drop the reader.
  append_text(log_, "Queuing winning sequence No\xC3");  // the writer is between the two bytes of "ë"
  passes();
  append_text(log_, "\xABl.fseq at index 1\n");
  passes();
  EXPECT_EQ(names(), (std::vector<std::string>{"No\xC3\xABl.fseq"}));
  EXPECT_EQ(capture_.count(kReadError), 0u);
}

TEST_F(RfTailerTest, TruncatedLogIsReopenedAtItsNewEnd) {
  // The log grows to 201 bytes here and to 274 with Before.fseq. After the truncation the
  // Lost.fseq line makes it only 71 bytes, which is less than was already read, and that is how
  // the shrinking shows.
  append_text(log_, std::string(200, '.') + "\n");
  start();
  passes();
  append_text(log_, queue_line("Before.fseq"));
  passes();
  EXPECT_EQ(names(), (std::vector<std::string>{"Before.fseq"}));

  // The plugin empties its log and writes again, less than there was.
  fs::resize_file(log_, 0);
  append_text(log_, queue_line("Lost.fseq"));
  passes();
  ASSERT_EQ(capture_.count(kTruncated), 1u);
  EXPECT_EQ(capture_.with_message(kTruncated)[0].field("log"), log_.string());
  EXPECT_TRUE(names().empty()) << "the reopened log is read from its new end";

  append_text(log_, queue_line("After.fseq"));
  passes();
  EXPECT_EQ(names(), (std::vector<std::string>{"After.fseq"}));
}

// The old log is empty and the new one has 374 bytes, so the size only grows and cannot reveal the
// exchange. It has its own log message, apart from the one for truncation.
TEST_F(RfTailerTest, ReplacedLogIsReopenedAtItsEnd) {
  append_text(log_, "");
  start();
  passes();
  // A new, longer log is renamed over the old one.
  const fs::path fresh = dir_.path() / "fresh.log";
  append_text(fresh, std::string(300, '.') + "\n" + queue_line("Unseen.fseq"));
  fs::rename(fresh, log_);
  passes();
  EXPECT_EQ(capture_.count("RF log replaced; reopening"), 1u);
  EXPECT_TRUE(names().empty()) << "the new log is read from its end";
  append_text(log_, queue_line("Fresh.fseq"));
  passes();
  EXPECT_EQ(names(), (std::vector<std::string>{"Fresh.fseq"}));
}

TEST_F(RfTailerTest, InvalidUtf8DropsTheReaderUntilTheNextOpen) {
  append_text(log_, "");
  start();
  passes();  // t = 0.5 s: opened
  // Behind.fseq is valid but follows the bad line in the same read, so it is lost with the reader.
  append_text(log_, queue_line("Good.fseq") + "\xFF\xFE garbage\n" + queue_line("Behind.fseq"));
  passes();  // t = 1 s
  EXPECT_EQ(names(), (std::vector<std::string>{"Good.fseq"})) << "what came before the bad line is sent";
  EXPECT_EQ(capture_.count(kReadError), 1u);

  append_text(log_, queue_line("Missed.fseq"));
  // The last open attempt was at 0.5 s, so the next one is due at 5.5 s, not 5 s after the error
  // at 1 s.
  passes(8);  // t = 5 s: still within 5 s of the last open attempt
  append_text(log_, queue_line("AlsoMissed.fseq"));
  passes();  // t = 5.5 s: reopened at the end
  EXPECT_TRUE(names().empty());
  append_text(log_, queue_line("Seen.fseq"));
  passes();
  EXPECT_EQ(names(), (std::vector<std::string>{"Seen.fseq"}));
}

TEST_F(RfTailerTest, LogCreatedLateIsOpenedEveryFiveSeconds) {
  start();
  passes();  // t = 0.5 s: the first attempt fails
  append_text(log_, queue_line("Early.fseq"));
  passes(8);  // t = 4.5 s: no attempt yet (an early open would read what follows)
  // Had the log been opened at 4.5 s, this line would lie after the opening position and its name
  // would turn up below.
  append_text(log_, queue_line("StillEarly.fseq"));
  passes();  // t = 5 s
  append_text(log_, queue_line("AtFive.fseq"));
  passes();  // t = 5.5 s: opened at the end
  EXPECT_TRUE(names().empty());
  append_text(log_, queue_line("Seen.fseq"));
  passes();
  EXPECT_EQ(names(), (std::vector<std::string>{"Seen.fseq"}));
}

TEST_F(RfTailerTest, OverLongLinesAreSkippedWhole) {
  append_text(log_, "");
  start(RfTailerSettings{.max_line_bytes = 80});
  passes();
  // The x's and the Hidden.fseq line form one line of 173 bytes with its newline, over the limit
  // of 80; the Short.fseq line has 72 and passes.
  append_text(log_, std::string(100, 'x') + queue_line("Hidden.fseq") + queue_line("Short.fseq"));
  passes();
  EXPECT_EQ(names(), (std::vector<std::string>{"Short.fseq"}));

  // The same while the long line is still being written.
  append_text(log_, std::string(100, 'y'));
  passes();
  // The AlsoHidden.fseq line has 77 bytes and would fit by itself. It is skipped because it
  // continues the 100 y's, so the tailer must remember between passes that it is inside an
  // overlong line.
  append_text(log_, queue_line("AlsoHidden.fseq") + queue_line("Next.fseq"));
  passes();
  EXPECT_EQ(names(), (std::vector<std::string>{"Next.fseq"}));
}

TEST_F(RfTailerTest, ClosedChannelEndsTheTask) {
  append_text(log_, "");
  start();
  passes();
  channel_.receiver.close();
  // Gives the next pass a name to send, which is where the closed receiver matters.
  append_text(log_, queue_line("Nobody.fseq"));
  passes();
  EXPECT_TRUE(task_->is_finished());
}

TEST_F(RfTailerTest, StopEndsTheTaskBetweenPassesAtOnce) {
  start();
  // Virtual time does not move after this, so the stop itself has to wake the task from its sleep.
  stop_.cancel();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace lw::fpp_adapter
