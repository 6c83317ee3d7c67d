/*
 * Drives the measurement microcontroller over a serial link and keeps the input and output tables
 * that the rest of the program reads and writes. Measure_StartThread starts a thread that runs
 * Measure_Init (reset pulse, port setup, status and version check) and then waits on a counting
 * semaphore. Measure_PostCommand stores one pending command and posts the semaphore; the thread
 * runs that command through Transceive, which frames a request, sends it and validates the reply.
 * Measurement replies are decoded into the input table through the calibrated conversions, and the
 * output frame is encoded from the output table, the LED byte and the counter-reset marks. The
 * calibration pairs live in one table that is loaded from and written back to a file.
 */
#include "Measure_VB20.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "CountingSemaphore.h"
#include "Crc.h"
#include "EventGroup.h"
#include "Features.h"
#include "FileUtils.h"
#include "GPIO.h"
#include "HAL_VB20.h"
#include "Log.h"
#include "Mutex.h"
#include "RootPath.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "UART.h"
#include "WatchDog.h"

namespace {

// ---- Calibration ----

// Pairs in file order: temperature inputs 0..5; analog input 0 volt, 0 current, 1 volt,
// 1 current; analog outputs 0..3; the voltage byte.
MeasureCalibration measureCal[MEASURE_CAL_PAIRS] = {
    {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0},
    {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0},
};

// The slot of a kind and index in measureCal, or -1.
int measureCalSlot(int kind, int index) {
  // Voltage and current pairs of an analog input sit next to each other, as in the file order. For
  // example, analog input 1 in current mode maps to 7 + 2 = 9, and in voltage mode to 8.
  switch (kind) {
    case MEASURE_CAL_TI:
      return index >= 0 && index <= 5 ? index : -1;
    case MEASURE_CAL_AI_CURRENT:
      return index >= 0 && index <= 1 ? 7 + 2 * index : -1;
    case MEASURE_CAL_AI_VOLT:
      return index >= 0 && index <= 1 ? 6 + 2 * index : -1;
    case MEASURE_CAL_AO:
      return index >= 0 && index <= 3 ? 10 + index : -1;
    case MEASURE_CAL_VOLTAGE:
      return index == 0 ? 14 : -1;
    default:
      return -1;
  }
}

// Callers check the kind and index first, because a slot of -1 is used here as is.
const MeasureCalibration& measurePair(int kind, int index) { return measureCal[measureCalSlot(kind, index)]; }

// ---- Tables ----

// Guards the two value tables; each value is read and written on its own.
pthread_mutex_t measureValueLock = PTHREAD_MUTEX_INITIALIZER;
// Guards the LED byte. Remade with priority inheritance when the thread starts.
pthread_mutex_t measureUpdateLock = PTHREAD_MUTEX_INITIALIZER;
// Both tables are indexed by fixed positions that measureDecodeInputs and measureEncodeOutputs
// give a meaning to.
double measureInputs[MEASURE_NUM_INPUTS];
double measureOutputs[MEASURE_NUM_OUTPUTS];
uint8_t measureLedByte;
// MEASURE_COUNTER_RESET while a counter reset is asked for and the counter has not read 0 yet.
std::atomic<uint8_t> measureResetMarks[MEASURE_NUM_COUNTERS];
// The status byte of the last converted (not raw) measurement reply.
std::atomic<int> measureStatusByte{0};

// Holds a mutex for the life of the scope, so every return path unlocks it.
struct LockGuard {
  explicit LockGuard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~LockGuard() { pthread_mutex_unlock(m_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  pthread_mutex_t* m_;
};

// Each read takes the lock on its own, so a run of reads is not a consistent snapshot of the
// table.
double measureOutput(int index) {
  LockGuard l(&measureValueLock);
  return measureOutputs[index];
}

void measureSetInput(int index, double value) {
  LockGuard l(&measureValueLock);
  measureInputs[index] = value;
}

// An output value as the microcontroller takes it: an unsigned integer (negative gives 0,
// fractions are dropped), of which the caller keeps the bits it sends.
uint32_t measureUnsigned(double value) {
  // A NaN fails every comparison, so it lands here along with zero and negative values.
  if (!(value > 0)) return 0;  // NaN too
  // Clamps before the cast, because converting a value of 2^32 - 1 or more to uint32_t is
  // undefined.
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

// Keeps the low byte. For example, 300 gives 300 & 0xFF = 44, and 2.9 gives 2.
uint8_t measureByte(double value) { return static_cast<uint8_t>(measureUnsigned(value) & 0xFF); }

uint16_t measureLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t measureLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t measureLe64(const uint8_t* p) {
  return static_cast<uint64_t>(measureLe32(p)) | static_cast<uint64_t>(measureLe32(p + 4)) << 32;
}

// The voltage at the converter input for a 16-bit reading.
double measureAdcVolt(uint16_t raw) {
  // A worked case: raw 32768 gives u = 0.5 and 0.5 * 2.048 / 1.5 = 0.6827. As raw approaches
  // 65536, the result approaches 1.024 and never reaches 2.048.
  double u = raw / 65536.0;
  return u * 2.048 / (u + 1);
}

// Checks shared by the converted and the raw analog-input readings; true when usable.
bool measureCheckAI(int index, unsigned mode) {
  if (index < 0 || index > 1) {
    TVLOG_ERROR("Index %d out of range. Only %d temperature inputs available", index, 2);
    return false;
  }
  if (mode > 1) {
    TVLOG_ERROR("Only type 0 (volt) or 1 (current) is allowed");
    return false;
  }
  return true;
}

}  // namespace

// ---- Frames ----

int BuildFrame(uint8_t* frame, char type, const uint8_t* payload, int payloadLen) {
  // Frame layout: two start bytes, type, total length, payload, then the CRC with its low byte
  // first. For example, a 1-byte payload gives 7 bytes with the CRC over the first 5.
  int len = payloadLen + 6;
  frame[0] = MEASURE_SOF0;
  frame[1] = MEASURE_SOF1;
  frame[2] = static_cast<uint8_t>(type);
  frame[3] = static_cast<uint8_t>(len);
  if (payloadLen > 0) memcpy(frame + 4, payload, static_cast<size_t>(payloadLen));
  uint16_t crc = Crc_Modbus16(frame, len - 2);
  frame[len - 2] = static_cast<uint8_t>(crc & 0xFF);
  frame[len - 1] = static_cast<uint8_t>(crc >> 8);
  return len;
}

int ValidateResponse(const uint8_t* rx, int rxCount, char type, uint8_t* data, int dataLen) {
  // A reply carries start bytes, type, length, ACK/NAK, data and the CRC. For example, 95 data
  // bytes give 102 bytes.
  int expected = dataLen + 7;
  if (rxCount < expected) {
    TVLOG_ERROR("Frame error. Frame is to short. Received %d bytes, expected %d", rxCount, expected);
    return -1;
  }
  if (rx[0] != MEASURE_SOF0) {
    TVLOG_ERROR("Frame error. First byte is expected to be 0x01, got 0x%02X", rx[0]);
    return -1;
  }
  if (rx[1] != MEASURE_SOF1) {
    TVLOG_ERROR("Frame error. Second byte is expected to be 0xFE, got 0x%02X", rx[1]);
    return -1;
  }
  if (rx[2] != static_cast<uint8_t>(type)) {
    TVLOG_ERROR("Frame error. Unexpected message type. Expected %c, got %c", type, rx[2]);
    return -1;
  }
  // The length byte must equal the count actually received. A longer reply whose length byte
  // matches passes, and its bytes beyond dataLen are ignored.
  if (rx[3] != rxCount) {
    TVLOG_ERROR("Frame error. Expected %d bytes, got %d", rx[3], rxCount);
    return -1;
  }
  uint16_t computed = Crc_Modbus16(rx, rxCount - 2);
  uint16_t received = measureLe16(rx + rxCount - 2);
  if (computed != received) {
    TVLOG_ERROR("Checksum error. Expected 0x%04X, got 0x%04X", computed, received);
    return -1;
  }
  // Data is copied only after every check has passed, so a failed reply leaves the caller's buffer
  // untouched.
  if (rx[4] == MEASURE_ACK) {
    if (data && dataLen > 0) memcpy(data, rx + 5, static_cast<size_t>(dataLen));
    return 0;
  }
  if (rx[4] == MEASURE_NAK)
    TVLOG_ERROR("Data error. NAK received");
  else
    TVLOG_ERROR("Data error. Expected ACK or NAK, got 0x%02X", rx[4]);
  return -1;
}

// ---- Files ----

void Measure_WriteVersionFile(unsigned swType, unsigned swVersion) {
  std::string path = RootPath_Str(MEASURE_VERSION_FILE);
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    TVLOG_ERROR("Unable to open version file for MCU");
    return;
  }
  // Writes the type, a dot and the version as two digits. For example, 20 and 3 give 20.03.
  fprintf(f, "%u.%02u", swType, swVersion);
  fclose(f);
}

void LoadCalValues() {
  std::string path = RootPath_Str(MEASURE_CAL_FILE);
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    TVLOG_WARN("Calibration file not found. Writing default values");
    // A missing file is created from the table as it stands, which is the built-in defaults unless
    // something was set before.
    StoreCalValues();
    return;
  }
  // No resync: after a line that does not read as two numbers the remaining pairs stay as they
  // are, as the scan stops at the same place each time.
  for (auto& pair : measureCal) {
    double k, m;
    // A line that fails to parse leaves that pair unchanged.
    if (fscanf(f, "%lf %lf\n", &k, &m) == 2) pair = {k, m};
    // Skips whitespace. When the end of the file is reached, the remaining pairs keep their
    // current values.
    if (fscanf(f, " ") == EOF) break;
  }
  fclose(f);
}

void StoreCalValues() {
  std::string path = RootPath_Str(MEASURE_CAL_FILE);
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    TVLOG_ERROR("Unable to open calibration file: %s, DEfault calibration values will be used", path.c_str());
    return;
  }
  // "%lf" in printf prints six decimals, so a reload gives back the values rounded to that
  // precision.
  for (const auto& pair : measureCal) fprintf(f, "%lf %lf\n", pair.k, pair.m);
  // Only this file has to reach the card; a sync of every file system would stall the board.
  fflush(f);
  fsync(fileno(f));
  fclose(f);
}

int Measure_GetCalibration(int kind, int index, double* k, double* m) {
  int slot = measureCalSlot(kind, index);
  if (slot < 0) return -1;
  // Each get rereads the whole file, so edits made to the file outside this code show up here.
  LoadCalValues();
  if (k) *k = measureCal[slot].k;
  if (m) *m = measureCal[slot].m;
  return 0;
}

int Measure_SetCalibration(int kind, int index, double k, double m) {
  int slot = measureCalSlot(kind, index);
  if (slot < 0) return -1;
  // Updates memory first and then rewrites all fifteen pairs, not just this one.
  measureCal[slot] = {k, m};
  StoreCalValues();
  return 0;
}

// ---- Conversions ----

double CalculateTI(int index, uint16_t raw) {
  if (index < 0 || index > 5) {
    TVLOG_ERROR("Index %d out of range. Only %d temperature inputs available", index, 6);
    return 0;
  }
  double v = measureAdcVolt(raw);
  // The calibration pair is applied to this value. For example, raw 32768 gives v = 0.6827 and
  // 0.6827 * 1600 / 1.3653 = 800; with k = 1 and m = 0 the result is 800. Because v stays below
  // 1.024, the divisor never reaches zero.
  double r = v * 1600 / (2.048 - v);
  const auto& c = measurePair(MEASURE_CAL_TI, index);
  return c.k * r + c.m;
}

double CheckRawTI(int index, uint16_t raw) {
  if (index < 0 || index > 5) {
    TVLOG_ERROR("Index %d out of range. Only %d raw temperature inputs available", index, 6);
    return 0;
  }
  return raw;
}

int TempInputStatus(uint16_t raw) {
  // These thresholds are only 255 counts from each end of the 16-bit range.
  if (raw <= 254) return 1;
  if (raw > 65280) return 2;
  return 0;
}

double CalculateAI(int index, unsigned mode, uint16_t raw) {
  if (!measureCheckAI(index, mode)) return 0;
  double v = measureAdcVolt(raw);
  if (mode == 0) {
    const auto& c = measurePair(MEASURE_CAL_AI_VOLT, index);
    // For example, raw 32768 gives 0.6827 * 11 = 7.51 before the gain and offset.
    return c.k * (v * 11) + c.m;
  }
  const auto& c = measurePair(MEASURE_CAL_AI_CURRENT, index);
  // For example, raw 32768 gives 0.6827 * 46.8085 = 31.95 before the gain and offset.
  return c.k * (v * 0.04680851063829787 * 1000) + c.m;
}

double CheckRawAI(int index, unsigned mode, uint16_t raw) {
  if (!measureCheckAI(index, mode)) return 0;
  return raw;
}

double CalculateVoltage(uint8_t value) {
  const auto& c = measurePair(MEASURE_CAL_VOLTAGE, 0);
  // The full byte of 255 gives 3.3 * 9.5 = 31.35 before the gain and offset.
  return c.k * (value / 255.0 * 3.3 * 9.5) + c.m;
}

uint16_t CalculateAO(int index, double x) {
  if (measureCalSlot(MEASURE_CAL_AO, index) < 0) return 0;
  // Clamps the request to 0..10 before applying the calibration.
  if (x > 10) x = 10;
  if (x < 0) x = 0;
  const auto& c = measurePair(MEASURE_CAL_AO, index);
  // With k = 1 and m = 0: 5 gives (5.2238) * 96.8992 = 506.18, which becomes code 506; 10 gives
  // 990.
  double code = (c.k * x + c.m + 0.223808) * 96.8992;
  // Saturate before the conversion: a wild calibration must give the top code, not a wrapped one.
  if (!(code > 0)) return 0;
  if (code >= 1024) return 1023;
  return static_cast<uint16_t>(code);
}

double CalculateAOOverride(int index, uint16_t code) {
  // 0xFFFF is checked before the index, so it gives -1 even for an index out of range.
  if (code == 0xFFFF) return -1;
  if (measureCalSlot(MEASURE_CAL_AO, index) < 0) return 0;
  const auto& c = measurePair(MEASURE_CAL_AO, index);
  if (c.k == 0) {
    TVLOG_ERROR("Calibration value for k must not be zero");
    return 0;
  }
  // Inverts CalculateAO. For example, code 506 with k = 1 and m = 0 gives 506 / 96.8992 - 0.2238 =
  // 4.998.
  return (code / 96.8992 - 0.223808 - c.m) / c.k;
}

// ---- Tables ----

void measureDecodeInputs(const uint8_t* data, bool raw) {
  // Reply layout: byte 0 goes to input 29 and byte 1 to input 30; byte 2 is the status; bytes 3..7
  // are counter bytes; 8..27 are floats; 28..67 are 64-bit counters; 68..79 are temperatures;
  // 80..83 are analog inputs; 84..91 are output overrides; 92..94 are the last three inputs.
  if (!raw) measureStatusByte = data[2];
  for (int i = 0; i < 6; i++) {
    uint16_t reading = measureLe16(data + 68 + 2 * i);
    measureSetInput(i, raw ? CheckRawTI(i, reading) : CalculateTI(i, reading));
    measureSetInput(6 + i, TempInputStatus(reading));
  }
  for (int i = 0; i < 2; i++) {
    // The mode of each analog input comes from outputs 7 and 8, which are the same bytes
    // measureEncodeOutputs sends in payload bytes 18 and 19.
    unsigned mode = measureByte(measureOutput(7 + i));
    uint16_t reading = measureLe16(data + 80 + 2 * i);
    measureSetInput(12 + i, raw ? CheckRawAI(i, mode, reading) : CalculateAI(i, mode, reading));
  }
  for (int i = 0; i < MEASURE_NUM_COUNTERS; i++) {
    uint32_t bits = measureLe32(data + 8 + 4 * i);
    float f;
    // Reinterprets the four little-endian bytes as an IEEE float rather than converting the
    // integer.
    memcpy(&f, &bits, sizeof f);
    uint64_t counter = measureLe64(data + 28 + 8 * i);
    measureSetInput(14 + i, data[3 + i]);
    measureSetInput(19 + i, f);
    measureSetInput(24 + i, static_cast<double>(counter));
    // The reset mark stays set, and is resent in every output frame, until the counter is seen at
    // 0.
    if (counter == 0 && measureResetMarks[i] == MEASURE_COUNTER_RESET) measureResetMarks[i] = 0;
  }
  for (int i = 0; i < 4; i++) measureSetInput(31 + i, CalculateAOOverride(i, measureLe16(data + 84 + 2 * i)));
  for (int i = 0; i < 3; i++) measureSetInput(35 + i, data[92 + i]);
  measureSetInput(29, data[0]);
  measureSetInput(30, raw ? data[1] : CalculateVoltage(data[1]));
}

void measureEncodeOutputs(uint8_t* payload, bool off) {
  // Layout: LED byte; outputs 4..6 in bytes 1..3; four 16-bit analog codes in bytes 4..11; five
  // counter controls in 12..16; output 19 in 17; analog-input modes in 18..19.
  memset(payload, 0, MEASURE_OUTPUT_PAYLOAD_LEN);
  for (int i = 0; i < 4; i++) {
    // When off is set, each analog output is sent as the code for 0 V, which is 21 with k = 1 and
    // m = 0, not necessarily a code of 0.
    uint16_t code = CalculateAO(i, off ? 0 : measureOutput(i));
    payload[4 + 2 * i] = static_cast<uint8_t>(code & 0xFF);
    payload[5 + 2 * i] = static_cast<uint8_t>(code >> 8);
  }
  for (int i = 0; i < 3; i++) payload[1 + i] = off ? 0 : measureByte(measureOutput(4 + i));
  for (int i = 0; i < 2; i++) payload[18 + i] = measureByte(measureOutput(7 + i));
  for (int i = 0; i < MEASURE_NUM_COUNTERS; i++) {
    bool reset = measureOutput(9 + i) == 1 || measureResetMarks[i] == MEASURE_COUNTER_RESET;
    uint8_t control = reset ? MEASURE_COUNTER_RESET : 0;
    // Bits 1..3 carry output 14 + i. For example, 5 gives 0x0A; with a reset pending, 0xA1 | 0x0A
    // = 0xAB.
    control |= static_cast<uint8_t>((measureUnsigned(measureOutput(14 + i)) & 7) << 1);
    payload[12 + i] = control;
  }
  payload[17] = measureByte(measureOutput(19));
  // The LED lock is taken last and held only for this one byte, never together with the value
  // lock.
  LockGuard l(&measureUpdateLock);
  payload[0] = measureLedByte;
}

int Measure_GetStatusByte() { return measureStatusByte; }

int Measure_GetInputValue(int index, double* value) {
  // Returns 1 on success and 0 on failure, unlike the counter reset, which returns -1.
  if (index < 0 || index >= MEASURE_NUM_INPUTS || !value) return 0;
  LockGuard l(&measureValueLock);
  *value = measureInputs[index];
  return 1;
}

int Measure_SetInputValue(int index, double value) {
  if (index < 0 || index >= MEASURE_NUM_INPUTS) return 0;
  measureSetInput(index, value);
  return 1;
}

int Measure_GetOutputValue(int index, double* value) {
  if (index < 0 || index >= MEASURE_NUM_OUTPUTS || !value) return 0;
  *value = measureOutput(index);
  return 1;
}

int Measure_SetOutputValue(int index, double value) {
  if (index < 0 || index >= MEASURE_NUM_OUTPUTS) return 0;
  LockGuard l(&measureValueLock);
  measureOutputs[index] = value;
  return 1;
}

int Measure_SetLeds(int led1, int state1, int led2, int state2, int led3, int state3) {
  const int leds[] = {led1, led2, led3};
  const int states[] = {state1, state2, state3};
  // All three pairs are validated before any change, so a bad pair leaves the LED byte untouched.
  for (int i = 0; i < 3; i++)
    if (leds[i] < 0 || leds[i] >= MEASURE_NUM_LEDS || states[i] < 0 || states[i] > 3) return 0;
  LockGuard l(&measureUpdateLock);
  for (int i = 0; i < 3; i++) {
    // Each LED has two bits at 2 * led. For example, LED 2 with state 3 clears bits 4..5 and then
    // sets 0x30.
    measureLedByte = static_cast<uint8_t>(measureLedByte & ~(3 << (2 * leds[i])));
    measureLedByte = static_cast<uint8_t>(measureLedByte | states[i] << (2 * leds[i]));
  }
  return 1;
}

// Passing the same pair three times writes it three times, with the same result.
int Measure_SetLed(int led, int state) { return Measure_SetLeds(led, state, led, state, led, state); }

int Measure_ResetCounter(int input) {
  if (input < 0 || input >= MEASURE_NUM_COUNTERS) return -1;
  // Only marks the reset; it takes effect through the next output frame and is cleared once the
  // counter reads 0.
  measureResetMarks[input] = MEASURE_COUNTER_RESET;
  return 0;
}

int Measure_UpgradeMcu() { return -1; }

int Measure_InputsDone() { return 0; }

// ---- Link and thread ----

namespace {

UART* measureUart = nullptr;  // made once, kept for the life of the process
GPIO measureResetLine;
// Initialised in Measure_Init, which the thread calls before its loop starts.
CountingSemaphore measureCmdSem;  // zero until the link start makes it: posts before that fail
sem_t measureStopSem;             // destroyed by the watchdog when the thread unregisters
// The seconds of each semaphore wait. Every timeout kicks the watchdog.
int measureCmdWait = 2;
struct timespec measureLastLimited = {0, 0};
// The command run in the previous cycle, including MEASURE_CMD_NONE when the thread is woken
// without a command.
int measurePrevState = MEASURE_CMD_NONE;
bool measureLinkUp = false;
std::atomic<int> measurePendingCmd{MEASURE_CMD_NONE};
std::atomic<int> measureState{0};
std::atomic<int> measureRunning{0};
std::atomic<int> measureHwErrors{0};
std::atomic<int> measureLinkTrouble{0};
std::atomic<int> measureInputsEvent{-1};
std::atomic<int> measureCycleEvent{-1};

constexpr int measureMaxFailures = 10;      // then every command counts a hardware error
constexpr int measureTroubleFailures = 5;   // then every command reports link trouble
constexpr int64_t measureLimitMs = 1500;
constexpr int measureStatusTries = 10;

bool measureMcuDebug() { return Features.MCUDEBUG != 0; }

void measureSleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the time left into t, so an interrupted sleep resumes for the remainder only.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// A failed exchange leaves the input table as it was.
int measureRead(bool raw) {
  // The measurement request carries this single byte as its payload.
  const uint8_t request = 0x01;
  uint8_t data[MEASURE_MEASURE_DATA_LEN];
  if (Transceive(MEASURE_MSG_MEASURE, &request, 1, data, sizeof data) != 0) return -1;
  measureDecodeInputs(data, raw);
  return 0;
}

int ReadInputs() { return measureRead(false); }

int ReadRawInputs() { return measureRead(true); }

int WriteOutputs(bool off) {
  uint8_t payload[MEASURE_OUTPUT_PAYLOAD_LEN];
  measureEncodeOutputs(payload, off);
  return Transceive(MEASURE_MSG_OUTPUTS, payload, sizeof payload, nullptr, 0);
}

int measureStopCallback(void*) {
  // Called through the watchdog registration; the loop ends at its next check of this flag.
  measureRunning = 0;
  return 0;
}

void measureRunCommand(int command, int& failures) {
  switch (command) {
    case MEASURE_CMD_MEASURE:
      // Only converted measurements count toward the failure streak. Raw measurements and output
      // writes never change it.
      if (ReadInputs() != 0)
        failures++;
      else
        failures = 0;
      // Posted even after a failed read, in which case the inputs are the previous ones.
      EventGroup_PostEvent(measureInputsEvent);
      break;
    case MEASURE_CMD_MEASURE_RAW:
      ReadRawInputs();
      EventGroup_PostEvent(measureInputsEvent);
      break;
    case MEASURE_CMD_OUTPUTS:
      WriteOutputs(false);
      break;
    case MEASURE_CMD_OUTPUTS_OFF:
      // The outputs stay off until another command changes them: no need to repeat the frame.
      if (measurePrevState != MEASURE_CMD_OUTPUTS_OFF) WriteOutputs(true);
      break;
    default:
      break;
  }
}

void* Measure(void*) {
  printf("Starting measure thread...\n");
  fflush(stdout);
  TVLOG_INFO("Measure thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  // The semaphore must exist before registration, because the watchdog is handed it and waits on
  // it at shutdown.
  if (sem_init(&measureStopSem, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. Measure will not be started...");
    return nullptr;
  }
  WatchDogEntry* wd = WatchDog_Register("measure", 30, WATCHDOG_ACTION_EXIT, measureStopCallback, nullptr, &measureStopSem);
  if (!wd) {
    sem_destroy(&measureStopSem);
    TVLOG_ERROR("Unable to register watchdog. Measure will not be started...");
    return nullptr;
  }
  bool debug = measureMcuDebug();
  if (!debug && GPIO_Open(&measureResetLine, MEASURE_RESET_GPIO, 1) < 0) TVLOG_ERROR("Failed to open MCU reset gpio");
  // A failed start is recorded as a hardware error. The loop then only kicks the watchdog and
  // never talks to the board.
  measureLinkUp = Measure_Init() == 0;
  if (!measureLinkUp) measureHwErrors++;
  if (HAL_IsOk() && measureHwErrors == 0) {
    measurePendingCmd = MEASURE_CMD_NONE;
    // Drives the outputs off once at start, before any command can arrive.
    WriteOutputs(true);
    measureState = MEASURE_CMD_NONE;
  }

  int failures = 0;
  while (measureRunning) {
    // A CountingSemaphore_TimedWait return other than 0 is read through errno. A timeout only
    // kicks the watchdog.
    if (CountingSemaphore_TimedWait(&measureCmdSem, measureCmdWait, 0) != 0) {
      if (errno == EINTR) continue;
      if (errno == ETIMEDOUT) {
        WatchDog_Update(wd);
      } else {
        TVLOG_ERROR("sem_timedwait(cmdSem) failed: %s!", strerror(errno));
        // Do not spin at real-time priority on a broken semaphore; the watchdog sees no kick.
        measureSleepMs(100);
      }
      continue;
    }
    if (!HAL_IsOk() || !measureLinkUp) {
      WatchDog_Update(wd);
      continue;
    }
    // Takes the pending command and clears it in one step. Several posts before a wake-up run only
    // the last command once; the extra wake-ups find MEASURE_CMD_NONE.
    int command = measurePendingCmd.exchange(MEASURE_CMD_NONE);
    measureState = command;
    measureRunCommand(command, failures);
    measurePrevState = command;
    EventGroup_PostEvent(measureCycleEvent);
    // Once the streak passes 10, every further command adds a hardware error until a measurement
    // succeeds.
    if (failures > measureMaxFailures) {
      TVLOG_ERROR("More than %d measures in a row failed. Time to stop.", measureMaxFailures);
      printf("Time to stop measure.\n");
      fflush(stdout);
      measureHwErrors++;
    } else if (failures > measureTroubleFailures) {
      TVLOG_ERROR("More than %d measures in a row failed.", measureTroubleFailures);
      measureLinkTrouble = 1;
    }
    measureState = MEASURE_CMD_NONE;
    WatchDog_Update(wd);
  }

  if (!debug) {
    GPIO_SetDirection(&measureResetLine, 0);
    GPIO_Close(&measureResetLine);
  }
  HAL_Close();
  // Releases the watchdog waiting on the stop semaphore before unregistering, which destroys that
  // semaphore.
  sem_post(&measureStopSem);
  WatchDog_UnRegister(&wd);
  return nullptr;
}

}  // namespace

int Transceive(char type, const uint8_t* payload, int payloadLen, uint8_t* data, int dataLen) {
  uint8_t frame[MEASURE_FRAME_MAX];
  int len = BuildFrame(frame, type, payload, payloadLen);
  // The 32 ms timeout is used both for sending and as the wait for the whole reply.
  struct timespec timeout = {0, 32000000};
  if (UART_Send(measureUart, frame, len, &timeout) != len) {
    TVLOG_ERROR("All bytes in a message was not sent");
    return -1;
  }
  uint8_t rx[MEASURE_FRAME_MAX];
  // The reply is taken as complete after a silence of MEASURE_IDLE_BITS bit times.
  int n = UART_ReceiveMultiple(measureUart, rx, sizeof rx, timeout, MEASURE_IDLE_BITS);
  // A failed read is reported like a reply that never came.
  return ValidateResponse(rx, n < 0 ? 0 : n, type, data, dataLen);
}

int Measure_Init() {
  // Runs before any early return, so commands posted after a failed start can still be posted.
  CountingSemaphore_Init(&measureCmdSem);
  if (!HAL_IsOk()) {
    TVLOG_ERROR("Hardware error detected");
    return -1;
  }
  LoadCalValues();
  if (measureMcuDebug()) {
    TVLOG_WARN("Restarting MCU not done (MCU debug active)");
  } else {
    TVLOG_INFO("Restarting MCU");
    // Holds the reset line low for 10 ms, then waits 500 ms for the microcontroller to start.
    GPIO_Write(&measureResetLine, 0);
    measureSleepMs(10);
    GPIO_Write(&measureResetLine, 1);
    measureSleepMs(500);
  }
  // The port is created only once; a retried start reuses it.
  if (!measureUart) measureUart = UART_Create(MEASURE_UART_DEVICE);
  if (!measureUart) {
    TVLOG_ERROR("Unable to create UART device");
    return -1;
  }
  int r = UART_OpenPlain(measureUart);
  if (r != 1) {
    TVLOG_ERROR("Unable to open UART. %d", r);
    return -1;
  }
  // Sets 115200 baud, 8 data bits, no parity, 1 stop bit and a 35-bit idle detector.
  r = UART_SetTransferMode(measureUart, MEASURE_BAUDRATE, 8, 0, 1, MEASURE_IDLE_BITS, 0);
  if (r <= 0) {
    TVLOG_ERROR("Unable to configure UART. %d", r);
    return -1;
  }
  uint8_t status[MEASURE_STATUS_DATA_LEN] = {};
  // Up to 10 tries 200 ms apart, which covers about 1.8 s of waiting beyond the exchanges
  // themselves.
  for (int attempt = 1;; attempt++) {
    r = Transceive(MEASURE_MSG_STATUS, nullptr, 0, status, sizeof status);
    if (r == 0) break;
    if (attempt == measureStatusTries) {
      TVLOG_ERROR("Unable to read status from MCU. %d", r);
      return -1;
    }
    measureSleepMs(200);
  }
  // Written before the checks, so an unexpected type or version is still recorded in the file.
  Measure_WriteVersionFile(status[0], status[1]);
  if (status[0] != MEASURE_SW_TYPE) {
    TVLOG_ERROR("Unexpected software type for MCU. Expected %u, got %u", MEASURE_SW_TYPE, status[0]);
    return -1;
  }
  if (status[1] != MEASURE_SW_VERSION) {
    TVLOG_ERROR("Unexpected software version for MCU. Expected %u, got %u", MEASURE_SW_VERSION, status[1]);
    return -1;
  }
  return 0;
}

int Measure_StartThread(int priority, int commandWaitSeconds) {
  measureCmdWait = commandWaitSeconds;
  // Done before the thread exists, so that no LED setter can hold the lock while it is replaced.
  int err = Mutex_InitQuiet(&measureUpdateLock, 1);
  if (err != 0) {
    TVLOG_ERROR("Unable to initialize the updateMutex. Error %s.", strerror(err));
    return err;
  }
  // Set before the thread is created so that its loop runs from the start; the watchdog callback
  // is what clears it.
  measureRunning = 1;
  return Thread_Create(nullptr, priority, true, Measure, nullptr);
}

void Measure_SetEvents(int inputsEvent, int cycleEvent) {
  measureInputsEvent = inputsEvent;
  measureCycleEvent = cycleEvent;
}

void Measure_PostCommand(int command, int limit) {
  if (limit) {
    // A limited command within 1500 ms of the last accepted limited one is dropped, not queued.
    // Unlimited commands neither check nor move this mark.
    if (TimeUtil_MsSinceTimespec(&measureLastLimited) <= measureLimitMs) return;
    TimeUtil_ReadClock(CLOCK_MONOTONIC, &measureLastLimited);
  }
  // Overwrites any command not yet taken, so only the latest of several quick posts runs.
  measurePendingCmd = command;
  CountingSemaphore_Post(&measureCmdSem);
}

void Measure_RequestMeasure(int limit) { Measure_PostCommand(MEASURE_CMD_MEASURE, limit); }

void Measure_RequestOutputs() { Measure_PostCommand(MEASURE_CMD_OUTPUTS, 0); }

int Measure_GetState() { return measureState; }

int Measure_GetHwErrors() { return measureHwErrors; }

// Reads and clears the flag together, so each episode of link trouble is reported once.
int Measure_TakeLinkTrouble() { return measureLinkTrouble.exchange(0); }
