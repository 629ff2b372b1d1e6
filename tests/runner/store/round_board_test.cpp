// The runner's copy of each unit's rounds, and the site summary read from it.
#include "runner/store/round_board.h"

#include <gtest/gtest.h>

#include <thread>

#include "runner/outputs/console/site_summary.h"

using namespace vedahost;

namespace {

UnitView Unit(std::uint32_t id, std::string name = {}) {
  UnitView v;
  v.data_id = id;
  v.name = std::move(name);
  return v;
}

TEST(RoundBoardTest, AReaderKeepsTheRoundItTookWhileLaterRoundsArePublished) {
  RoundBoard board;
  board.Register(Unit(7));
  board.WantDocuments();
  auto first = std::make_shared<Json::Value>(Json::objectValue);
  (*first)["回风平均温度"] = 21.5;
  board.PublishCompleted(7, first, 100, 0.2);
  const RoundBoard::View taken = board.Get(7);

  board.PublishFailed(7, "no reply", "no reply from tcp://x: Connection timed out", 101);
  board.PublishFailed(7, "no reply", "no reply from tcp://x: Connection timed out", 102);

  EXPECT_EQ((*taken->document)["回风平均温度"].asDouble(), 21.5);
  EXPECT_FALSE(taken->failing);
  const RoundBoard::View now = board.Get(7);
  EXPECT_TRUE(now->failing);
  EXPECT_EQ(now->failing_since, 101);  // the first failure of the run of failures
  EXPECT_EQ(now->rounds_failed.at("no reply"), 2u);
  EXPECT_EQ(now->rounds_completed, 1u);
  EXPECT_EQ(now->document, first);  // the last completed round's document stays

  board.PublishCompleted(7, nullptr, 103, 0.2);
  EXPECT_FALSE(board.Get(7)->failing);
  EXPECT_EQ(board.Get(7)->failing_since, 0);
  EXPECT_EQ(board.Get(99), nullptr);
}

TEST(RoundBoardTest, ConcurrentReadersSeeWholeViews) {
  RoundBoard board;
  board.Register(Unit(1));
  std::thread port([&] {
    for (int i = 1; i <= 2000; ++i) board.PublishCompleted(1, nullptr, i, 0.0);
  });
  std::int64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    const RoundBoard::View v = board.Get(1);
    // Every publication of this run is a completed round stamped with its count.
    EXPECT_EQ(static_cast<std::int64_t>(v->rounds_completed), v->completed_at);
    EXPECT_GE(v->completed_at, last);
    last = v->completed_at;
  }
  port.join();
  EXPECT_EQ(board.Get(1)->rounds_completed, 2000u);
}

TEST(SiteSummaryTest, CountsPollingFailingWaitingUnitsAndActiveAlarms) {
  RoundBoard board;
  for (std::uint32_t id = 1; id <= 8; ++id) board.Register(Unit(id, id == 2 ? "pump room" : ""));
  board.PublishCompleted(1, nullptr, 10, 0.1);
  for (std::uint32_t id = 2; id <= 8; ++id) board.PublishFailed(id, "unreachable", "x", 10);
  board.PublishCompleted(8, nullptr, 11, 0.1);  // failed, then recovered
  auto active = [](std::uint32_t id) -> std::size_t { return id == 1 ? 3 : id == 8 ? 1 : 0; };
  EXPECT_EQ(SiteSummary::Line(board.All(), active),
            "8 units: 2 polling, 6 failing (pump room, data id 3, data id 4, data id 5, data id "
            "6, 1 more), 4 alarms active");

  RoundBoard fresh;
  fresh.Register(Unit(4));
  EXPECT_EQ(SiteSummary::Line(fresh.All(), active),
            "1 unit: 0 polling, 0 failing, 1 not yet polled, 0 alarms active");
}

// Rounds not completing show on the board whatever the cause: from the
// start while there is no round, from the last completed one afterwards, by
// the reader's clock (a stuck port thread publishes nothing).
TEST(RoundBoardTest, RoundsAreOverdueOnceNoneCompletedWithinTheDelay) {
  RoundBoard board;
  board.Register(Unit(3));
  EXPECT_FALSE(board.Get(3)->RoundsOverdue(1000000));  // not started: not watched
  board.PublishWatched(3, 1000, 10.0);
  struct Case {
    std::int64_t now;
    bool overdue;
  };
  for (const Case& c : {Case{1005, false}, Case{1010, false}, Case{1011, true}}) {
    EXPECT_EQ(board.Get(3)->RoundsOverdue(c.now), c.overdue) << c.now;
  }
  board.PublishCompleted(3, nullptr, 1020, 0.1);
  EXPECT_FALSE(board.Get(3)->RoundsOverdue(1025));
  // Rounds that neither fail nor complete: the link is not failing, yet the
  // unit is overdue.
  EXPECT_FALSE(board.Get(3)->failing);
  EXPECT_TRUE(board.Get(3)->RoundsOverdue(1031));
  EXPECT_EQ(board.Get(3)->LastCompletedOrStart(), 1020);
}

}  // namespace
