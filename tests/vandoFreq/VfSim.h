// A simulated board for the frequency counter: five general-purpose timers with their registers,
// counting, compare events and interrupt lines, a reference clock that runs with simulated time,
// the module's one-second check every second of it, and pulse trains on the four inputs. The
// counting code sees only registers and interrupts, as it does on the board.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vfCore.h"

// One timer block. The counter counts only when the timer is enabled on the expected clock source
// with prescaler 1. It raises the compare event when it reaches the compare value, and also when
// it is enabled while standing on it (which is how a channel gets its first interrupt after
// loading: the counter is cleared and the compare value is 0). Without free-run it goes back to 0
// on the count after the compare value.
struct SimGpt {
  uint32_t tctl = 0, tprer = 0, tcmp = 0, tcr = 0, tcn = 0, tstat = 0;
  uint32_t source = 0;  // the clock source this timer's counter is wired to count
  bool eventRaised = false;  // a compare event since the board last looked

  uint32_t read(unsigned offset) const;
  void write(unsigned offset, uint32_t value);
  bool counting() const;
  // Counts n clocks; at each compare event calls back the board (which may take the interrupt
  // and so change the compare value) and goes on.
  template <class OnEvent>
  void count(uint64_t n, OnEvent onEvent);
};

class SimBoard {
 public:
  // Reference ticks in one second of this board (the peripheral clock).
  static constexpr uint64_t kSecond = 66'500'000;

  // Loads the module with the start counts of T1 to T4. The kernel services it uses map GPT2 to
  // GPT6 onto the simulated blocks, connect interrupt numbers to handlers and record each call;
  // the fallible call number `failAt` (from 0) fails.
  explicit SimBoard(std::array<uint64_t, 4> start = {0, 0, 0, 0}, int failAt = -1);
  ~SimBoard();
  SimBoard(const SimBoard &) = delete;
  SimBoard &operator=(const SimBoard &) = delete;

  int loadResult() const { return loadResult_; }
  void unload();
  // The kernel services called, in order: "map imx GPT 2", "irq imx GPT 5", "proc", "timer",
  // "unmap ...", "free irq ...", "remove proc", "cancel timer"; a failing call ends in " failed".
  std::vector<std::string> calls;
  const SimGpt &block(int gpt) const { return gpt_[gpt - 1]; }

  uint64_t now() const { return t_; }
  uint64_t nextCheck() const { return nextCheck_; }
  // Lets time pass up to `when`; the reference clock runs and the one-second checks happen.
  void advanceTo(uint64_t when);
  void advance(uint64_t ticks) { advanceTo(t_ + ticks); }
  // n pulses on input 1..4 at this moment.
  void pulse(int input, uint64_t n = 1);
  // n pulses, each `period` ticks after the one before.
  void train(int input, int n, uint64_t period);

  SimGpt &timer(int input);
  SimGpt &refTimerBlock() { return gpt_[1]; }
  UTChannel &channel(int input);
  int interrupts(int input) const { return irqs_[input]; }

  // The proc text with a fixed build date and time, and the fields of one input's line.
  std::string proc() const;
  struct Line {
    uint64_t count, period;
    int pulsesM1;
  };
  Line line(int input) const;

  // Faults of the board.
  std::array<bool, 5> dropIrq{};  // compare interrupts of input 1..4 are lost
  bool holdRefIrq = false;        // the reference wrap interrupt is not taken yet
  bool refIrqOnRead = false;      // a pending wrap interrupt is taken at the next counter read
  void releaseRefIrq();

  std::string loadLog;  // what the module logged while loading
  std::string log;      // what it logged since
  int irqStorms = 0;    // interrupts that returned with their compare event still raised
  static SimBoard *current;

  uint32_t readRegister(SimGpt *g, unsigned offset);

  // The kernel services.
  bool fails(const std::string &call);
  int gptInit(struct imx_gpt *t, const imx_gpt_def *def);
  void gptDestroy(struct imx_gpt *t);
  int irqRequest(struct imx_gpt *t, UTChannel *ut);
  void irqFree(struct imx_gpt *t, UTChannel *ut);

 private:
  void moveReference(uint64_t ticks);
  void takeIrq(int block);
  static int blockOfIrq(int irq);

  std::array<SimGpt, 6> gpt_{};  // GPT1 to GPT6
  uint64_t t_ = 0;
  uint64_t nextCheck_ = kSecond;
  std::array<int, 5> irqs_{};
  // Handlers of the interrupt lines of GPT1 to GPT6: the reference's or a channel's.
  std::array<bool, 6> refHandler_{};
  std::array<UTChannel *, 6> channelHandler_{};
  bool procCreated_ = false;
  bool timerRunning_ = false;
  int fallible_ = 0;
  int failAt_ = -1;
  int loadResult_ = 0;
};
