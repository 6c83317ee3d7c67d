#include "VfSim.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

SimBoard *SimBoard::current = nullptr;

namespace {
constexpr uint32_t kEnable = 1u << 0;
constexpr uint32_t kSourceMask = 7u << 1;
constexpr uint32_t kCompareIrq = 1u << 4;
constexpr uint32_t kFreeRun = 1u << 8;
constexpr uint32_t kCounterClear = 1u << 10;
constexpr uint32_t kCompareEvent = 1u;

// GPT blocks of the inputs T1 to T4 (index into GPT1..GPT6).
constexpr int kInputGpt[5] = {-1, 4, 3, 2, 5};
}  // namespace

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
      if (!(tctl & kEnable) && (tctl & kCounterClear)) tcn = 0;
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
    uint64_t toMatch = static_cast<uint32_t>(tcmp - tcn);
    if (toMatch == 0) toMatch = 1ull << 32;
    if (n < toMatch) {
      tcn += static_cast<uint32_t>(n);
      return;
    }
    n -= toMatch;
    tcn = tcmp;
    tstat |= kCompareEvent;
    onEvent();
  }
}

SimBoard::SimBoard(std::array<uint64_t, 4> start) {
  current = this;
  gpt_[1].source = 2;  // the reference runs from the peripheral clock
  for (int i = 1; i <= 4; i++) gpt_[kInputGpt[i]].source = 6;  // the inputs drive their pins
  struct imx_gpt *handles[] = {&gpt2, &gpt3, &gpt4, &gpt5, &gpt6};
  for (int i = 0; i < 5; i++) {
    const imx_gpt_def &def = timers[VF_GPT2 + i];
    *handles[i] = imx_gpt{def.addr, def.name, &gpt_[1 + i], def.irq};
  }
  refOvf = 0;
  refTimer = &gpt2;
  vfRefStart();
  UTChannel *channels[] = {&ut1, &ut2, &ut3, &ut4};
  struct imx_gpt *channelTimers[] = {&gpt5, &gpt4, &gpt3, &gpt6};
  for (int i = 0; i < 4; i++) {
    std::memset(channels[i], 0xA5, sizeof(UTChannel));  // loading sets every field
    vfChannelStart(channels[i], channelTimers[i], start[i]);
    SimGpt &g = timer(i + 1);
    if (g.eventRaised) {
      g.eventRaised = false;
      takeChannelIrq(i + 1);
    }
  }
}

SimBoard::~SimBoard() {
  EXPECT_EQ(irqStorms, 0) << "an interrupt left its compare event raised";
  current = nullptr;
}

SimGpt &SimBoard::timer(int input) { return gpt_[kInputGpt[input]]; }

UTChannel &SimBoard::channel(int input) {
  UTChannel *channels[] = {nullptr, &ut1, &ut2, &ut3, &ut4};
  return *channels[input];
}

int SimBoard::inputOf(const SimGpt *g) const {
  for (int i = 1; i <= 4; i++)
    if (&gpt_[kInputGpt[i]] == g) return i;
  return 0;
}

void SimBoard::takeRefIrq() {
  SimGpt &r = gpt_[1];
  if (!(r.tctl & kCompareIrq) || !(r.tstat & kCompareEvent)) return;
  vfRefWrap();
  if (r.tstat & kCompareEvent) irqStorms++;
}

void SimBoard::takeChannelIrq(int input) {
  SimGpt &g = timer(input);
  if (!(g.tctl & kCompareIrq) || dropIrq[input]) return;
  irqs_[input]++;
  vfChannelCompare(&channel(input));
  if (g.tstat & kCompareEvent) irqStorms++;
}

void SimBoard::releaseRefIrq() {
  holdRefIrq = false;
  takeRefIrq();
}

uint32_t SimBoard::readRegister(SimGpt *g, unsigned offset) {
  if (g == &gpt_[1] && offset == GPT_TCN && refIrqOnRead && (g->tstat & kCompareEvent)) {
    // The wrap interrupt comes in just before this read.
    refIrqOnRead = false;
    takeRefIrq();
  }
  return g->read(offset);
}

void SimBoard::moveReference(uint64_t ticks) {
  gpt_[1].count(ticks, [this] {
    if (!holdRefIrq) takeRefIrq();
  });
  t_ += ticks;
}

void SimBoard::advanceTo(uint64_t when) {
  ASSERT_GE(when, t_);
  while (nextCheck_ <= when) {
    moveReference(nextCheck_ - t_);
    vfSecondCheck();
    nextCheck_ += kSecond;
  }
  moveReference(when - t_);
}

void SimBoard::pulse(int input, uint64_t n) {
  timer(input).count(n, [this, input] { takeChannelIrq(input); });
}

void SimBoard::train(int input, int n, uint64_t period) {
  for (int i = 0; i < n; i++) {
    advance(period);
    pulse(input);
  }
}

std::string SimBoard::proc() const {
  char buf[VF_PROC_TEXT_MAX];
  int n = vfProcText(buf, sizeof buf, "Apr  6 2017", "09:05:01");
  return std::string(buf, n);
}

SimBoard::Line SimBoard::line(int input) const {
  std::istringstream text(proc());
  std::string row, want = "T" + std::to_string(input) + " ";
  while (std::getline(text, row)) {
    if (row.rfind(want, 0) != 0) continue;
    Line l{};
    EXPECT_EQ(std::sscanf(row.c_str() + 3, "%" SCNu64 " %" SCNu64 " %d", &l.count, &l.period, &l.pulsesM1), 3) << row;
    return l;
  }
  ADD_FAILURE() << "no line for T" << input;
  return {};
}

extern "C" u32 vfRegRead(void *regs, unsigned int offset) {
  return SimBoard::current->readRegister(static_cast<SimGpt *>(regs), offset);
}

extern "C" void vfRegWrite(void *regs, unsigned int offset, u32 value) {
  static_cast<SimGpt *>(regs)->write(offset, value);
}

extern "C" void vfLogPrint(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (SimBoard::current) SimBoard::current->log += buf;
}
