/*
 * Implements the simulated board: timer blocks that hold their registers and count clocks, the
 * module's kernel services routed to the board being loaded, interrupt lines that run the module's
 * handlers, and time that advances in steps stopping at each one-second check. The module reaches
 * a block only through vfRegRead and vfRegWrite, using the register pointer gptInit gave it. Its
 * handlers run from takeIrq when a count reaches a compare value. Only one board exists at a time:
 * the constructor makes it current and the destructor clears it, and every service call and log
 * line goes to it.
 */
#include "VfSim.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

SimBoard *SimBoard::current = nullptr;

namespace {
// Bit layout of TCTL as the simulation reads it; a source value is kept as it sits in TCTL, in
// bits 1 to 3, not shifted down.
constexpr uint32_t kEnable = 1u << 0;
constexpr uint32_t kSourceMask = 7u << 1;
constexpr uint32_t kCompareIrq = 1u << 4;
constexpr uint32_t kFreeRun = 1u << 8;
constexpr uint32_t kCounterClear = 1u << 10;
// The compare-event flag of TSTAT, cleared by writing 1 to it.
constexpr uint32_t kCompareEvent = 1u;

// GPT blocks of the inputs T1 to T4 (index into GPT1..GPT6).
constexpr int kInputGpt[5] = {-1, 4, 3, 2, 5};
}  // namespace

// An unknown offset fails the test and reads as 0.
uint32_t SimGpt::read(unsigned offset) const {
  switch (offset) {
    case 0: return tctl;
    case 4: return tprer;
    case 8: return tcmp;
    case 12: return tcr;
    case 16: return tcn;
    case 20: return tstat;
  }
  ADD_FAILURE() << "read outside the timer block at " << offset;
  return 0;
}

void SimGpt::write(unsigned offset, uint32_t value) {
  switch (offset) {
    case 0: {
      bool wasEnabled = tctl & kEnable;
      tctl = value;
      // Clearing the counter takes effect only in a write that also leaves the timer disabled.
      if (!(tctl & kEnable) && (tctl & kCounterClear)) tcn = 0;
      // Enabling while the counter stands on the compare value raises the event at once;
      // eventRaised lets the constructor deliver it after vfLoad returns, since register writes
      // never take interrupts themselves.
      if (!wasEnabled && (tctl & kEnable) && tcn == tcmp) {
        tstat |= kCompareEvent;
        eventRaised = true;
      }
      return;
    }
    case 4: tprer = value; return;
    case 8: tcmp = value; return;
    case 12: ADD_FAILURE() << "the capture register is read-only"; return;
    case 16: ADD_FAILURE() << "the counter is read-only"; return;
    case 20: tstat &= ~value; return;  // write 1 to clear
  }
  ADD_FAILURE() << "write outside the timer block at " << offset;
}

bool SimGpt::counting() const {
  // A prescaler register of 0 divides by one; any other prescaler, or a source this block is not
  // wired to, leaves the counter standing still.
  return (tctl & kEnable) && (tctl & kSourceMask) == source && tprer == 0;
}

template <class OnEvent>
void SimGpt::count(uint64_t n, OnEvent onEvent) {
  if (!counting()) return;
  while (n > 0) {
    if (!(tctl & kFreeRun) && tcn == tcmp) {  // restart mode: back to 0 after the compare value
      tcn = 0;
      n--;
      continue;
    }
    // Clocks until a match, modulo 2^32, with 0 meaning a full wrap. E.g. tcn 10, tcmp 19: 9
    // clocks, so n 5 leaves tcn at 15, while n 12 raises the event and goes on with 3 left.
    uint64_t toMatch = static_cast<uint32_t>(tcmp - tcn);
    if (toMatch == 0) toMatch = 1ull << 32;
    if (n < toMatch) {
      tcn += static_cast<uint32_t>(n);
      return;
    }
    n -= toMatch;
    tcn = tcmp;
    tstat |= kCompareEvent;
    // The handler may change tcmp, so the next match is computed from the new value.
    onEvent();
  }
}

namespace {
// The kernel services of the module, passed on to the board being loaded.
int svGptInit(struct imx_gpt *t, const imx_gpt_def *def) { return SimBoard::current->gptInit(t, def); }
void svGptDestroy(struct imx_gpt *t) { SimBoard::current->gptDestroy(t); }
int svIrqRequest(struct imx_gpt *t, UTChannel *ut) { return SimBoard::current->irqRequest(t, ut); }
void svIrqFree(struct imx_gpt *t, UTChannel *ut) { SimBoard::current->irqFree(t, ut); }
int svProcCreate() { return SimBoard::current->fails("proc") ? -12 : 0; }
void svProcRemove() { SimBoard::current->calls.push_back("remove proc"); }
void svTimerStart() { SimBoard::current->calls.push_back("timer"); }
int svTimerCancel() {
  SimBoard::current->calls.push_back("cancel timer");
  return 1;
}
const vfServices kServices = {svGptInit, svGptDestroy, svIrqRequest, svIrqFree,
                              svProcCreate, svProcRemove, svTimerStart, svTimerCancel};
}  // namespace

SimBoard::SimBoard(std::array<uint64_t, 4> start, int failAt) : failAt_(failAt) {
  current = this;
  gpt_[1].source = 2;  // the reference runs from the peripheral clock
  for (int i = 1; i <= 4; i++) gpt_[kInputGpt[i]].source = 6;  // the inputs drive their pins
  // refOvf and the four channels start from non-zero garbage, so the tests see only what vfLoad
  // itself sets.
  refOvf = 12345;
  for (UTChannel *ut : {&ut1, &ut2, &ut3, &ut4}) std::memset(ut, 0xA5, sizeof(UTChannel));
  const u64 counts[4] = {start[0], start[1], start[2], start[3]};
  loadResult_ = vfLoad(&kServices, counts);
  // Whatever vfLoad logged moves to loadLog, leaving log for what comes after.
  loadLog.swap(log);
  // After a failed load there is no proc file to read and no one-second check to run.
  procCreated_ = loadResult_ == 0;
  timerRunning_ = loadResult_ == 0;
  // Compare events raised while loading interrupt now.
  for (int block = 0; block < 6; block++) {
    // Events raised by vfLoad's register writes are delivered only now; takeIrq ignores a block
    // whose line has no handler or whose compare interrupt is off.
    if (gpt_[block].eventRaised) {
      gpt_[block].eventRaised = false;
      takeIrq(block);
    }
  }
}

SimBoard::~SimBoard() {
  EXPECT_EQ(irqStorms, 0) << "an interrupt left its compare event raised";
  current = nullptr;
}

void SimBoard::unload() {
  vfUnload(&kServices);
  procCreated_ = false;
  timerRunning_ = false;
}

bool SimBoard::fails(const std::string &call) {
  // Fallible calls are numbered from 0 in call order; a failAt of -1 matches none of them.
  bool fail = fallible_++ == failAt_;
  calls.push_back(fail ? call + " failed" : call);
  return fail;
}

int SimBoard::gptInit(struct imx_gpt *t, const imx_gpt_def *def) {
  // The definition's index in the module's timers table picks the simulated block, the same index
  // blockOfIrq returns.
  if (fails(std::string("map ") + def->name)) return -16;
  *t = imx_gpt{def->addr, def->name, &gpt_[def - timers], def->irq};
  return 0;
}

void SimBoard::gptDestroy(struct imx_gpt *t) {
  calls.push_back(std::string("unmap ") + t->name);
  t->regs = nullptr;
}

int SimBoard::blockOfIrq(int irq) {
  for (int i = 0; i < VF_GPT_COUNT; i++)
    if (timers[i].irq == irq) return i;
  ADD_FAILURE() << "no timer has interrupt " << irq;
  return 0;
}

int SimBoard::irqRequest(struct imx_gpt *t, UTChannel *ut) {
  if (fails(std::string("irq ") + t->name)) return -22;
  int block = blockOfIrq(t->irq);
  EXPECT_FALSE(refHandler_[block] || channelHandler_[block]) << "interrupt taken twice";
  // A null channel marks the reference's wrap handler; irqFree must give back the same device
  // data.
  refHandler_[block] = ut == nullptr;
  channelHandler_[block] = ut;
  return 0;
}

void SimBoard::irqFree(struct imx_gpt *t, UTChannel *ut) {
  calls.push_back(std::string("free irq ") + t->name);
  int block = blockOfIrq(t->irq);
  EXPECT_TRUE(ut ? channelHandler_[block] == ut : refHandler_[block]) << "freed with other device data";
  refHandler_[block] = false;
  channelHandler_[block] = nullptr;
}

SimGpt &SimBoard::timer(int input) { return gpt_[kInputGpt[input]]; }

UTChannel &SimBoard::channel(int input) {
  UTChannel *channels[] = {nullptr, &ut1, &ut2, &ut3, &ut4};
  return *channels[input];
}

// The interrupt line of a timer block: taken when its compare interrupt is on and a handler holds
// it. A handler that returns with the compare event still raised would be entered again at once.
void SimBoard::takeIrq(int block) {
  SimGpt &g = gpt_[block];
  if (!(g.tctl & kCompareIrq) || !(g.tstat & kCompareEvent)) return;
  if (refHandler_[block]) {
    vfRefWrap();
  } else if (channelHandler_[block]) {
    for (int input = 1; input <= 4; input++)
      if (kInputGpt[input] == block) {
        // A dropped interrupt is not counted and leaves its event pending in TSTAT.
        if (dropIrq[input]) return;
        irqs_[input]++;
      }
    vfChannelCompare(channelHandler_[block]);
  } else {
    return;
  }
  // Counted here and checked in the destructor.
  if (g.tstat & kCompareEvent) irqStorms++;
}

void SimBoard::releaseRefIrq() {
  holdRefIrq = false;
  takeIrq(1);
}

uint32_t SimBoard::readRegister(SimGpt *g, unsigned offset) {
  // Only a read of the reference counter, with a wrap pending, brings the interrupt in, and only
  // once per setting of refIrqOnRead.
  if (g == &gpt_[1] && offset == GPT_TCN && refIrqOnRead && (g->tstat & kCompareEvent)) {
    // The wrap interrupt comes in just before this read.
    refIrqOnRead = false;
    takeIrq(1);
  }
  return g->read(offset);
}

void SimBoard::moveReference(uint64_t ticks) {
  gpt_[1].count(ticks, [this] {
    // With holdRefIrq the event stays pending in TSTAT until releaseRefIrq or a counter read under
    // refIrqOnRead.
    if (!holdRefIrq) takeIrq(1);
  });
  t_ += ticks;
}

void SimBoard::advanceTo(uint64_t when) {
  ASSERT_GE(when, t_);
  // Time stops at each check so that vfSecondCheck reads the reference at exactly that tick. E.g.
  // from 0 to 150,000,000 the checks run at 66,500,000 and 133,000,000, then 17,000,000 more ticks
  // pass. Checks run only while the module is loaded.
  while (timerRunning_ && nextCheck_ <= when) {
    moveReference(nextCheck_ - t_);
    vfSecondCheck();
    nextCheck_ += kSecond;
  }
  moveReference(when - t_);
}

void SimBoard::pulse(int input, uint64_t n) {
  // Pulses take no time; each compare event they reach tries the block's interrupt.
  timer(input).count(n, [this, input] { takeIrq(kInputGpt[input]); });
}

void SimBoard::train(int input, int n, uint64_t period) {
  for (int i = 0; i < n; i++) {
    // The first pulse comes one period from now, not at once.
    advance(period);
    pulse(input);
  }
}

std::string SimBoard::proc() const {
  EXPECT_TRUE(procCreated_);
  char buf[VF_PROC_TEXT_MAX];
  // The fixed date and time keep the header line the same in every run.
  int n = vfProcText(buf, sizeof buf, "Apr  6 2017", "09:05:01");
  return std::string(buf, n);
}

SimBoard::Line SimBoard::line(int input) const {
  std::istringstream text(proc());
  std::string row, want = "T" + std::to_string(input) + " ";
  while (std::getline(text, row)) {
    if (row.rfind(want, 0) != 0) continue;
    Line l{};
    // Skips the "Tn " prefix; the fields are the count, the period and the pulses minus one.
    EXPECT_EQ(std::sscanf(row.c_str() + 3, "%" SCNu64 " %" SCNu64 " %d", &l.count, &l.period, &l.pulsesM1), 3) << row;
    return l;
  }
  ADD_FAILURE() << "no line for T" << input;
  return {};
}

extern "C" u32 vfRegRead(void *regs, unsigned int offset) {
  // regs is the SimGpt pointer that gptInit stored, so reads go through the board and can bring in
  // a pending wrap interrupt.
  return SimBoard::current->readRegister(static_cast<SimGpt *>(regs), offset);
}

extern "C" void vfRegWrite(void *regs, unsigned int offset, u32 value) {
  // Writes go straight to the block and never take an interrupt.
  static_cast<SimGpt *>(regs)->write(offset, value);
}

extern "C" void vfLogPrint(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Messages longer than 511 characters are cut short, and with no board the text is dropped.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (SimBoard::current) SimBoard::current->log += buf;
}
