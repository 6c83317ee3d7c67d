// A bus on a pseudo-terminal for the expansion-bus tests: a motor whose master has its receive
// buffers, segments and idle pool as its thread would make them, driven cycle by cycle on the
// test's own thread with an injected monotonic clock, so that segment windows are exact.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestRoot.h"

struct UART;
struct ZEBCOM_Motor;
struct ZEBCOM_Master;
struct ZEBCOM_DevDef;

// Installs the value services and script kinds the definitions need, once per program.
void ZebTest_Setup();

// An IO module: type 4450 (CSN in data byte 0), one PARAMETER written into the acknowledgement,
// two PUBLIC values read from the message (tests/fixtures/devices/iomodule.zeb, which the system
// tests use too).
extern const char* ZebTest_IoModuleDef;

// A module frame with its header and CRC.
std::vector<uint8_t> ZebTest_Frame(uint32_t serial, uint16_t type, int segment, const std::vector<uint8_t>& data);

class ZebBus {
 public:
  explicit ZebBus(int segments = 12, int segmentMs = 20);
  ~ZebBus();
  ZebBus(const ZebBus&) = delete;
  ZebBus& operator=(const ZebBus&) = delete;

  // Compiles a definition text into the motor (through a file, as the definitions arrive).
  ZEBCOM_DevDef* addDef(const std::string& text);
  // A device on the motor, initialised, switched on with a permanent type; serial and CSN are
  // made permanent when given (not 0).
  void* addDevice(ZEBCOM_DevDef* def, uint32_t serial = 0, int csn = 0);

  // Starts a cycle as the application motor does (the sync goes out on the line).
  void startCycle();
  // A module frame arriving atMs after the sync; the master's result for it.
  int deliver(const std::vector<uint8_t>& frame, int atMs);
  // The cycle's end as the master thread would make it, then the motor's update.
  int endCycleAndUpdate();
  // One whole cycle with the given frames (each at the middle of its segment).
  int cycle(const std::vector<std::vector<uint8_t>>& frames);

  // Bytes the master wrote on the line since the last call.
  std::vector<uint8_t> written();

  void* motor = nullptr;
  ZEBCOM_Motor* mo = nullptr;
  ZEBCOM_Master* master = nullptr;
  UART* uart = nullptr;
  int segmentMs;

 private:
  TestRoot root;
  int ptyMaster = -1, ptySlave = -1;
  int readyEvent = -1, errorEvent = -1, group = -1;
  int64_t syncNs = 0;
};
