/*
 * Checks the set that tracks whether each media id is ready. An id is unknown until a replacement
 * or a single mark mentions it. A replacement takes the ready ids and the catalogue.
 */
#include "lw/media/readiness.hpp"

#include <gtest/gtest.h>

namespace lw::media {
namespace {

TEST(Readiness, UnknownUntilTheServiceSpeaks) {
  auto set = new_readiness_set();
  EXPECT_EQ(set->is_media_ready("a"), MediaReadiness::Unknown);
  EXPECT_TRUE(set->readiness_snapshot().empty());
}

TEST(Readiness, ReplaceMarksCatalogNotReadyThenListedReady) {
  ReadinessSet set;
  // The first list holds the ready ids and the second the catalogue; a catalogued id missing from
  // the first becomes not ready.
  set.replace_ready_media({}, {"a", "b", "c"});
  EXPECT_EQ(set.is_media_ready("a"), MediaReadiness::NotReady);
  set.replace_ready_media({"a", "x"}, {"a", "b", "c"});
  EXPECT_EQ(set.is_media_ready("a"), MediaReadiness::Ready);
  EXPECT_EQ(set.is_media_ready("x"), MediaReadiness::Ready);  // not catalogued, still ready
  EXPECT_EQ(set.is_media_ready("b"), MediaReadiness::NotReady);
  // "a" is no longer listed but still catalogued; "x" left the catalogue.
  set.replace_ready_media({}, {"a", "b"});
  EXPECT_EQ(set.is_media_ready("a"), MediaReadiness::NotReady);
  // An id in neither list keeps its last state, so "x" stays ready.
  EXPECT_EQ(set.is_media_ready("x"), MediaReadiness::Ready);
}

TEST(Readiness, StatusMarksReadyAndSnapshotIsByteOrdered) {
  ReadinessSet set;
  set.mark_media_ready("b1");
  set.mark_media_ready("a10");
  set.mark_media_ready("a1");
  const auto snapshot = set.readiness_snapshot();
  ASSERT_EQ(snapshot.size(), 3u);
  // Marked in the order b1, a10, a1; "a1" sorts before "a10" because it is its prefix.
  EXPECT_EQ(snapshot[0].first, "a1");
  EXPECT_EQ(snapshot[1].first, "a10");
  EXPECT_EQ(snapshot[2].first, "b1");
  EXPECT_EQ(wire_word(MediaReadiness::NotReady), "not_ready");
}

}  // namespace
}  // namespace lw::media
