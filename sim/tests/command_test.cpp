// The fault-injection commands: what each line does to the unit and its link,
// and the answer it gets.
#include <gtest/gtest.h>

#include "sim/command_runner.h"

namespace vedasim {
namespace {

TEST(Commands, EachLineChangesTheUnitOrTheLinkAndIsAnswered) {
  UnitModel model;
  FaultPlan plan;
  // Each line runs against the same model and plan, so later checks build on what earlier lines
  // left behind. The link defaults to TCP because drop and drop-after are refused on a serial
  // line.
  auto run = [&](const std::string& line, Link link = Link::kTcp) {
    return RunCommandLine(line, link, model, plan);
  };

  EXPECT_EQ(run("alarm 8017 on"), "ok alarm 8017 on");
  EXPECT_EQ(model.Bit(8017), true);
  // Tabs and extra blanks separate words like a single space, and the answer comes back with
  // single spaces.
  EXPECT_EQ(run("  alarm\t8017   off "), "ok alarm 8017 off");
  EXPECT_EQ(model.Bit(8017), false);
  EXPECT_EQ(run("alarm-register 8115 0x0041"), "ok alarm-register 8115 0x0041");
  EXPECT_EQ(model.Register(8115), 0x0041);
  // The answer repeats the number as typed: 0x1FB3 is not turned into 8115.
  EXPECT_EQ(run("alarm-register 0x1FB3 65535"), "ok alarm-register 0x1FB3 65535");  // 8115
  EXPECT_EQ(model.Register(8115), 0xFFFF);
  EXPECT_EQ(run("alarm-register 8115 off"), "ok alarm-register 8115 off");
  EXPECT_EQ(model.Register(8115), 0);

  EXPECT_EQ(run("delay 1500"), "ok delay 1500");
  EXPECT_EQ(plan.delay, std::chrono::milliseconds(1500));
  EXPECT_EQ(run("silent on"), "ok silent on");
  EXPECT_TRUE(plan.silent);
  EXPECT_EQ(run("exception on"), "ok exception on");
  EXPECT_TRUE(plan.exception);
  EXPECT_EQ(run("drop-after 3"), "ok drop-after 3");
  EXPECT_EQ(plan.drop_after, 3u);
  EXPECT_EQ(run("drop"), "ok drop");
  EXPECT_TRUE(plan.drop_now);

  // Sets a coil so that clear has something to undo in the model as well as the delay, silent,
  // exception and drop settings still standing in the plan.
  EXPECT_EQ(run("alarm 8664 on"), "ok alarm 8664 on");
  EXPECT_EQ(run("clear"), "ok clear");
  EXPECT_EQ(model.Bit(8664), false);
  EXPECT_EQ(plan.delay.count(), 0);
  EXPECT_FALSE(plan.silent || plan.exception || plan.drop_now || plan.drop_after != 0);

  // Blank lines and # lines get an empty answer, neither ok nor error.
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run("   "), "");
  EXPECT_EQ(run("# alarm 8017 on"), "");
  EXPECT_EQ(model.Bit(8017), false);
}

TEST(Commands, BadLinesAreRefusedWithAReasonAndChangeNothing) {
  const struct {
    const char* line;
    Link link;
    const char* mentions;
  } cases[] = {
      {"alarm 9000 on", Link::kTcp, "9000"},
      {"alarm 3501 on", Link::kTcp, "coil"},  // a register, not a coil
      {"alarm 65536 on", Link::kTcp, "65536"},
      {"alarm 8017 yes", Link::kTcp, "on nor off"},
      {"alarm 8017", Link::kTcp, "usage"},
      {"alarm-register 8664 1", Link::kTcp, "8664"},  // a coil, not a register
      {"alarm-register 8115 0x10000", Link::kTcp, "0x10000"},
      {"alarm-register 8115 0x", Link::kTcp, "0x"},
      {"delay 600001", Link::kTcp, "600001"},
      {"delay -5", Link::kTcp, "-5"},
      {"silent maybe", Link::kTcp, "maybe"},
      {"exception on now", Link::kTcp, "usage"},
      {"drop", Link::kSerial, "serial"},
      {"drop-after 2", Link::kSerial, "serial"},
      {"reboot", Link::kTcp, "reboot"},
  };
  for (const auto& c : cases) {
    // A new model and plan for each case, so a change made by one refused line cannot be mistaken
    // for another's.
    UnitModel model;
    FaultPlan plan;
    const std::string answer = RunCommandLine(c.line, c.link, model, plan);
    // rfind with position 0 matches only at the start, so this asks whether the answer begins with
    // "error ".
    EXPECT_EQ(answer.rfind("error ", 0), 0u) << c.line << ": " << answer;
    EXPECT_NE(answer.find(c.mentions), std::string::npos) << c.line << ": " << answer;
    EXPECT_FALSE(plan.drop_now || plan.silent || plan.exception || plan.drop_after != 0);
    // Coil 8017 and register 8115 are the targets of several refused lines, such as
    // "alarm-register 8115 0x10000", whose value is one above what 16 bits hold.
    EXPECT_EQ(model.Bit(8017), false);
    EXPECT_EQ(model.Register(8115), 0);
  }
}

TEST(Commands, NumbersAreDecimalOrHexWithinTheirLimit) {
  EXPECT_EQ(ParseNumber("0", 10), 0u);
  EXPECT_EQ(ParseNumber("0x0041", 0xFFFF), 0x41u);
  EXPECT_EQ(ParseNumber("0XfF", 0xFFFF), 0xFFu);
  // The limit itself is accepted; one more is refused.
  EXPECT_EQ(ParseNumber("65535", 0xFFFF), 65535u);
  EXPECT_EQ(ParseNumber("65536", 0xFFFF), std::nullopt);
  // Twenty nines do not fit in 64 bits either, so the parser must notice overflow and not wrap to
  // a small number that passes the limit.
  EXPECT_EQ(ParseNumber("99999999999999999999", 0xFFFFFFFF), std::nullopt);
  for (const char* bad : {"", "x", "0x", "12a", "-1", "+1", " 1", "1.5"}) {
    EXPECT_EQ(ParseNumber(bad, 0xFFFF), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vedasim
