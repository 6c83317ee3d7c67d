// The frequency counter's counting logic on a simulated board: pulse trains on the inputs, the
// timers' compare interrupts, the reference clock and the one-second check, read back through the
// proc text.
#include <gtest/gtest.h>

#include "VfSim.h"

namespace {

constexpr uint64_t kSlow = 2'000'000;  // above the switch: an interrupt on every pulse
constexpr uint64_t kFast = 1'000'000;  // below it: one interrupt per ten pulses

// Loading gives each channel an interrupt at once, which measures nothing and leaves it waiting
// for ten pulses; thirty pulses bring it to the steady state of the signal.
void settle(SimBoard &b, int input, uint64_t period) {
  b.train(input, 30, period);
  ASSERT_EQ(b.channel(input).divider, period < VF_FAST_PERIOD ? 9u : 0u);
}

}  // namespace

TEST(VandoFreqProc, TextShowsStartCountsAtOnceAndMeasuredPeriodsLater) {
  SimBoard b({1000, 0, 42, 12345678901});
  const std::string loaded =
      "--- VandoFreq frequency/counter (Apr  6 2017 09:05:01) ---\n"
      "T1       1000          0 -1\n"
      "T2          0          0 -1\n"
      "T3         42          0 -1\n"
      "T4 12345678901          0 -1\n";
  EXPECT_EQ(b.proc(), loaded);
  b.advance(3 * SimBoard::kSecond);  // no pulse: the checks change nothing
  EXPECT_EQ(b.proc(), loaded);

  // Ten pulses 0.4 s apart on T3: the first period covers them from the interrupt at loading.
  b.train(3, 10, 30'000'000);
  EXPECT_EQ(b.proc(),
            "--- VandoFreq frequency/counter (Apr  6 2017 09:05:01) ---\n"
            "T1       1000          0 -1\n"
            "T2          0          0 -1\n"
            "T3         52  499500000 9\n"
            "T4 12345678901          0 -1\n");
  b.train(3, 1, 30'000'000);
  EXPECT_EQ(b.line(3).count, 53u);
  EXPECT_EQ(b.line(3).period, 30'000'000u);
  EXPECT_EQ(b.line(3).pulsesM1, 0);
}

TEST(VandoFreqDivider, SwitchesAtTheThresholds) {
  struct Case {
    const char *what;
    uint64_t from, to;  // steady period before, pulse period after
    uint32_t divider;   // divider after one measurement at `to`
  } cases[] = {
      {"every pulse, at the fast threshold", kSlow, VF_FAST_PERIOD, 0},
      {"every pulse, just below it", kSlow, VF_FAST_PERIOD - 1, 9},
      {"tens, ten pulses at the slow threshold", kFast, VF_SLOW_PERIOD / 10, 9},
      {"tens, ten pulses just above it", kFast, VF_SLOW_PERIOD / 10 + 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SimBoard b;
    settle(b, 1, c.from);
    int group = static_cast<int>(b.channel(1).divider) + 1;
    b.train(1, group, c.to);
    EXPECT_EQ(b.channel(1).divider, c.divider);

    int before = b.interrupts(1);
    b.train(1, 20, c.to);
    EXPECT_EQ(b.interrupts(1) - before, c.divider == 9 ? 2 : 20);
    SimBoard::Line l = b.line(1);
    EXPECT_EQ(l.count, 30u + group + 20u);
    EXPECT_EQ(l.period, (c.divider + 1) * c.to);
    EXPECT_EQ(l.pulsesM1, static_cast<int>(c.divider));
  }
}

TEST(VandoFreqStop, PeriodGrowsWithEachCheckThenReadsZero) {
  constexpr uint64_t P = 10'000'000;
  SimBoard b({7, 0, 0, 0});
  settle(b, 1, P);
  const uint64_t lastPulse = b.now();
  EXPECT_EQ(b.line(1).period, P);

  // The shown period is never less than half the time since the last pulse: a check that finds
  // more than twice the period gone shows the whole time as the period.
  int zeros = 0, raised = 0;
  uint64_t shown = P;
  while (zeros < 2 && b.now() < lastPulse + 2 * VF_STOP_TICKS && !HasFailure()) {
    b.advanceTo(b.nextCheck());
    const uint64_t elapsed = b.now() - lastPulse;
    SimBoard::Line l = b.line(1);
    EXPECT_EQ(l.count, 37u);
    EXPECT_EQ(l.pulsesM1, 0);
    if (elapsed >= VF_STOP_TICKS) {
      EXPECT_EQ(l.period, 0u) << "elapsed " << elapsed;
      zeros++;
      continue;
    }
    EXPECT_GE(2 * l.period, elapsed);
    EXPECT_GE(l.period, shown);
    if (l.period != shown) {
      EXPECT_EQ(l.period, elapsed);
      raised++;
    }
    shown = l.period;
  }
  EXPECT_EQ(zeros, 2);
  EXPECT_GE(raised, 10);
  EXPECT_GE(2 * shown, VF_STOP_TICKS - SimBoard::kSecond);
}

TEST(VandoFreqStop, FastSignalStoppingMidGroupIsMeasuredOnEveryPulseAgain) {
  SimBoard b;
  settle(b, 2, kFast);  // its last interrupt came with the 30th pulse
  b.train(2, 3, kFast);  // three of the next ten, then the signal stops
  const int irqs = b.interrupts(2);
  const uint64_t check = b.nextCheck();
  b.advanceTo(check);

  // The check sees the signal slowed down: it shows the three pulses, takes its time as the
  // reference point and re-arms the channel for the next pulse.
  EXPECT_EQ(b.channel(2).divider, 0u);
  EXPECT_EQ(b.timer(2).tcmp, b.timer(2).tcn + 1);
  EXPECT_EQ(b.timer(2).tstat, 0u);
  SimBoard::Line l = b.line(2);
  EXPECT_EQ(l.count, 33u);
  EXPECT_EQ(l.period, 10 * kFast);
  EXPECT_EQ(l.pulsesM1, 2);

  b.advance(5'000'000);
  b.pulse(2);
  EXPECT_EQ(b.interrupts(2), irqs + 1);
  l = b.line(2);
  EXPECT_EQ(l.count, 34u);
  EXPECT_EQ(l.period, b.now() - check);  // from the reference point
  EXPECT_EQ(l.pulsesM1, 0);
  EXPECT_EQ(b.log, "");
}

TEST(VandoFreqLostInterrupt, MoreThanElevenPulsesReArmTheChannel) {
  constexpr uint64_t P = kSlow;
  for (int lost : {11, 12}) {
    SCOPED_TRACE(lost);
    SimBoard b({0, 0, 100, 0});
    // The pulses go on at P and the check comes half a period after the last one, so that it
    // sees a running signal whose interrupts stopped.
    const uint64_t check = 3 * SimBoard::kSecond;
    b.advanceTo(check - P / 2 - (lost + 30) * P);
    settle(b, 3, P);
    const uint32_t compare = b.timer(3).tcmp;
    b.dropIrq[3] = true;
    b.train(3, lost, P);
    ASSERT_EQ(b.nextCheck(), check);
    b.advanceTo(check);
    b.dropIrq[3] = false;

    const uint64_t counted = 130 + lost;
    EXPECT_EQ(b.line(3).count, counted);  // the check's count, ahead of the interrupts
    if (lost == 11) {
      EXPECT_EQ(b.log, "");
      EXPECT_EQ(b.timer(3).tcmp, compare);
      EXPECT_EQ(b.timer(3).tstat, 1u);
      continue;
    }
    EXPECT_EQ(b.log, "vandoFreq T3: hardware interrupt stuck, resetting (timestamp " +
                         std::to_string(check) + " cnt 130 cnt2 142)\n");
    EXPECT_EQ(b.timer(3).tcmp, b.timer(3).tcn + 1);
    EXPECT_EQ(b.timer(3).tstat, 0u);

    // The next pulse interrupts again and its period covers all pulses since the last interrupt.
    const int irqs = b.interrupts(3);
    b.train(3, 1, P);
    EXPECT_EQ(b.interrupts(3), irqs + 1);
    SimBoard::Line l = b.line(3);
    EXPECT_EQ(l.count, counted + 1);
    EXPECT_EQ(l.period, (lost + 1) * P + P / 2);
    EXPECT_EQ(l.pulsesM1, lost);
  }
}

TEST(VandoFreqWrap, CountGoesOnPastTheHardwareCounter) {
  for (uint64_t P : {kSlow, kFast}) {
    SCOPED_TRACE(P);
    SimBoard b({0, 0, 0, 5});
    settle(b, 4, P);
    // Nearly 2^32 pulses whose interrupts are lost; the next check re-arms the channel.
    b.dropIrq[4] = true;
    b.pulse(4, (1ull << 32) - 55);
    b.dropIrq[4] = false;
    b.advanceTo(b.nextCheck());
    ASSERT_EQ(b.timer(4).tcn, (1ull << 32) - 25);
    ASSERT_NE(b.log.find("vandoFreq T4: hardware interrupt stuck"), std::string::npos);

    // 52 pulses take the counter through 0; at the tens the 52nd is an interrupt too.
    b.train(4, 52, P);
    EXPECT_EQ(b.timer(4).tcn, 27u);
    SimBoard::Line l = b.line(4);
    EXPECT_EQ(l.count, 5 + (1ull << 32) + 27);
    uint32_t divider = P < VF_FAST_PERIOD ? 9 : 0;
    EXPECT_EQ(b.channel(4).divider, divider);
    EXPECT_EQ(l.period, (divider + 1) * P);
    EXPECT_EQ(l.pulsesM1, static_cast<int>(divider));
  }
}

// The 64-bit time of a pulse must not fall back by 2^32 ticks when the reference counter has
// wrapped and its interrupt has not been taken yet, or is taken in the middle of the reading.
TEST(VandoFreqReference, TimeStampsStayRightAcrossTheCounterWrap) {
  struct Case {
    const char *what;
    bool hold, takenDuringRead;
  } cases[] = {
      {"wrap interrupt taken at once", false, false},
      {"wrap interrupt pending", true, false},
      {"wrap interrupt taken between the reads", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SimBoard b;
    b.advanceTo((1ull << 32) - 40'000'000 + 1234);
    b.train(1, 15, kSlow);
    b.holdRefIrq = c.hold;
    b.refIrqOnRead = c.takenDuringRead;
    for (int i = 0; i < 10 && !HasFailure(); i++) {
      b.train(1, 1, kSlow);
      EXPECT_EQ(b.line(1).period, kSlow) << "pulse at " << b.now();
      EXPECT_EQ(UTTimeStamp(), b.now());
    }
    EXPECT_GT(b.now(), 1ull << 32);
    b.releaseRefIrq();
    EXPECT_EQ(refOvf, 1u);
    EXPECT_EQ(UTTimeStamp(), b.now());
  }
}

TEST(VandoFreqLoad, LoadsAndUnloadsEverythingInOrder) {
  SimBoard b({1000, 0, 3, 18446744073709551615ull});
  ASSERT_EQ(b.loadResult(), 0);
  EXPECT_EQ(b.loadLog,
            "Starting Vando freq. module\n"
            "Counter 1 1000\nCounter 2 0\nCounter 3 3\nCounter 4 18446744073709551615\n");
  const std::vector<std::string> loaded = {
      "map imx GPT 2", "map imx GPT 3", "map imx GPT 4", "map imx GPT 5", "map imx GPT 6",
      "irq imx GPT 2", "irq imx GPT 5", "irq imx GPT 4", "irq imx GPT 3", "irq imx GPT 6",
      "proc", "timer"};
  EXPECT_EQ(b.calls, loaded);

  b.calls.clear();
  b.unload();
  EXPECT_EQ(b.log, "vandoTimer Exit\nThe timer was still in use... 1\n");
  const std::vector<std::string> unloaded = {
      "remove proc", "cancel timer",
      "free irq imx GPT 5", "free irq imx GPT 4", "free irq imx GPT 3", "free irq imx GPT 6",
      "free irq imx GPT 2",
      "unmap imx GPT 2", "unmap imx GPT 3", "unmap imx GPT 4", "unmap imx GPT 5", "unmap imx GPT 6"};
  EXPECT_EQ(b.calls, unloaded);
  for (int gpt = 2; gpt <= 6; gpt++) EXPECT_EQ(b.block(gpt).tctl & GPT_TCTL_ENABLE, 0u) << gpt;
}

// A load that fails at any step gives back, newest first, everything it had taken, with every
// timer stopped, and reports the error.
TEST(VandoFreqLoad, FailingStepUndoesTheStepsBefore) {
  constexpr int kFallible = 11;  // five mappings, five interrupts, the proc file
  for (int failAt = 0; failAt <= kFallible; failAt++) {
    SCOPED_TRACE(failAt);
    SimBoard b({}, failAt);
    if (failAt == kFallible) {
      EXPECT_EQ(b.loadResult(), 0);
      continue;
    }
    ASSERT_LT(b.loadResult(), 0);
    EXPECT_NE(b.loadLog.find("vandoFreq: loading failed (" + std::to_string(b.loadResult()) + ")\n"),
              std::string::npos);
    std::vector<std::string> held;
    int failed = 0;
    for (const std::string &call : b.calls) {
      if (call.size() > 7 && call.compare(call.size() - 7, 7, " failed") == 0) {
        failed++;
      } else if (call.rfind("unmap ", 0) == 0 || call.rfind("free ", 0) == 0) {
        std::string taken = call.rfind("unmap ", 0) == 0 ? "map " + call.substr(6) : call.substr(5);
        ASSERT_FALSE(held.empty()) << call;
        EXPECT_EQ(held.back(), taken) << "given back out of order";
        held.pop_back();
      } else {
        held.push_back(call);
      }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(held.empty()) << "still held: " << held.back();
    for (int gpt = 2; gpt <= 6; gpt++) EXPECT_EQ(b.block(gpt).tctl & GPT_TCTL_ENABLE, 0u) << gpt;
  }
}
