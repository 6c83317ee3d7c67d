// Runs the board measurement thread as the main program would (watchdog, hardware abstraction,
// an event group with the inputs and cycle events) and takes orders on standard input, one per
// line. Every order is answered by one line that starts with "= "; any other line on standard
// output is the program's own output (log lines with TORVANE_LOG_STDOUT=1).
//
//   up S                 wait up to S seconds for the link to come up: "= 1" or "= 0"
//   post CMD LIMIT       post a command
//   wait N S             wait up to S seconds for N cycle events and for the thread to be idle
//                        again: "= cycles C inputs I"
//   run CMD LIMIT        post and wait up to 3 s for its cycle event: "= cycles C inputs I"
//   get I | inputs       one input value, or all 38
//   set I V              output value I := V: "= 1" or "= 0"
//   led L S | leds L S L S L S | reset I
//   hwerr | trouble | status | state
//   stop                 stop the watchdog, which asks the thread to stop and waits for it
//   quit
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "EventGroup.h"
#include "Features.h"
#include "HAL_VB20.h"
#include "Log.h"
#include "Measure_VB20.h"
#include "WatchDog.h"

namespace {

// Answers go straight to the descriptor so that they never land inside a log line that another
// thread is still writing through stdio.
void answer(const char* fmt, ...) {
  char buf[2048] = "= ";
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + 2, sizeof buf - 3, fmt, ap);
  va_end(ap);
  size_t len = 2 + static_cast<size_t>(n < 0 ? 0 : n);
  if (len > sizeof buf - 2) len = sizeof buf - 2;
  buf[len++] = '\n';
  fflush(stdout);
  for (size_t off = 0; off < len;) {
    ssize_t w = write(STDOUT_FILENO, buf + off, len - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

int group = -1, inputsEvent = -1, cycleEvent = -1;

// Takes events until n cycle events came or the time is up.
void waitCycles(int n, double seconds) {
  int cycles = 0, inputs = 0;
  auto ns = static_cast<long long>(seconds * 1e9);
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long endNs = end.tv_sec * 1000000000LL + end.tv_nsec + ns;
  while (cycles < n) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = endNs - (now.tv_sec * 1000000000LL + now.tv_nsec);
    if (left <= 0) break;
    int id = EventGroup_TimedWait(group, static_cast<int>(left / 1000000000LL), static_cast<int>(left % 1000000000LL));
    if (id == cycleEvent) cycles++;
    if (id == inputsEvent) inputs++;
  }
  // The thread posts the cycle event before it counts failures; it is done when it is idle again.
  for (int i = 0; i < 100 && cycles > 0 && Measure_GetState() != MEASURE_CMD_NONE; i++) usleep(10000);
  answer("cycles %d inputs %d", cycles, inputs);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Log_Init("Vando");
  if (Features_Load(FEATURES_FILE) != 0) fprintf(stderr, "measure_driver: no feature file\n");
  if (WatchDog_Run(getpid()) != 0) fprintf(stderr, "measure_driver: no watchdog\n");
  group = EventGroup_Create();
  inputsEvent = EventGroup_AddEvent(group, 90);
  cycleEvent = EventGroup_AddEvent(group, 90);
  int halStatus = HAL_Init(1, "/usr/local/etc/hardware.conf", "/usr/local/etc/hardware.rev");
  if (halStatus == 0) Measure_SetEvents(inputsEvent, cycleEvent);
  int started = Measure_StartThread(40, 2);
  answer("started %d hal %d", started, halStatus);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    double x = 0;
    if (cmd == "up") {
      in >> x;
      for (int i = 0; i < x * 100 && Measure_GetState() == 0; i++) usleep(10000);
      answer("%d", Measure_GetState() != 0);
    } else if (cmd == "post" && in >> a >> b) {
      Measure_PostCommand(a, b);
      answer("ok");
    } else if (cmd == "wait" && in >> a >> x) {
      waitCycles(a, x);
    } else if (cmd == "run" && in >> a >> b) {
      Measure_PostCommand(a, b);
      waitCycles(1, 3);
    } else if (cmd == "get" && in >> a) {
      double v = 0;
      int ok = Measure_GetInputValue(a, &v);
      answer("%d %.17g", ok, v);
    } else if (cmd == "inputs") {
      std::string all;
      for (int i = 0; i < MEASURE_NUM_INPUTS; i++) {
        double v = 0;
        Measure_GetInputValue(i, &v);
        char one[40];
        snprintf(one, sizeof one, "%s%.17g", i ? " " : "", v);
        all += one;
      }
      answer("%s", all.c_str());
    } else if (cmd == "set" && in >> a >> x) {
      answer("%d", Measure_SetOutputValue(a, x));
    } else if (cmd == "led" && in >> a >> b) {
      answer("%d", Measure_SetLed(a, b));
    } else if (cmd == "leds" && in >> a >> b >> c >> d >> e >> f) {
      answer("%d", Measure_SetLeds(a, b, c, d, e, f));
    } else if (cmd == "reset" && in >> a) {
      answer("%d", Measure_ResetCounter(a));
    } else if (cmd == "hwerr") {
      answer("%d", Measure_GetHwErrors());
    } else if (cmd == "trouble") {
      answer("%d", Measure_TakeLinkTrouble());
    } else if (cmd == "status") {
      answer("%d", Measure_GetStatusByte());
    } else if (cmd == "state") {
      answer("%d", Measure_GetState());
    } else if (cmd == "stop") {
      WatchDog_Stop();
      answer("stopped");
    } else if (cmd == "quit") {
      answer("bye");
      break;
    } else {
      answer("error %s", line.c_str());
    }
  }
  // The thread is detached and still running: leave without running static destructors.
  fflush(stdout);
  _exit(0);
}
