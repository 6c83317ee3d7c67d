#include "Measure_VB20.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Crc.h"
#include "Log.h"
#include "RootPath.h"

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

const MeasureCalibration& measurePair(int kind, int index) { return measureCal[measureCalSlot(kind, index)]; }

// ---- Tables ----

// Guards the two value tables; each value is read and written on its own.
pthread_mutex_t measureValueLock = PTHREAD_MUTEX_INITIALIZER;
// Guards the LED byte. Remade with priority inheritance when the thread starts.
pthread_mutex_t measureUpdateLock = PTHREAD_MUTEX_INITIALIZER;
double measureInputs[MEASURE_NUM_INPUTS];
double measureOutputs[MEASURE_NUM_OUTPUTS];
uint8_t measureLedByte;
// MEASURE_COUNTER_RESET while a counter reset is asked for and the counter has not read 0 yet.
std::atomic<uint8_t> measureResetMarks[MEASURE_NUM_COUNTERS];
std::atomic<int> measureStatusByte{0};

struct LockGuard {
  explicit LockGuard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~LockGuard() { pthread_mutex_unlock(m_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  pthread_mutex_t* m_;
};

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
  if (!(value > 0)) return 0;  // NaN too
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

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
  fprintf(f, "%u.%02u", swType, swVersion);
  fclose(f);
}

void LoadCalValues() {
  std::string path = RootPath_Str(MEASURE_CAL_FILE);
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    TVLOG_WARN("Calibration file not found. Writing default values");
    StoreCalValues();
    return;
  }
  // No resync: after a line that does not read as two numbers the remaining pairs stay as they
  // are, as the scan stops at the same place each time.
  for (auto& pair : measureCal) {
    double k, m;
    if (fscanf(f, "%lf %lf\n", &k, &m) == 2) pair = {k, m};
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
  for (const auto& pair : measureCal) fprintf(f, "%lf %lf\n", pair.k, pair.m);
  // Only this file has to reach the card; a sync of every file system would stall the board.
  fflush(f);
  fsync(fileno(f));
  fclose(f);
}

int Measure_GetCalibration(int kind, int index, double* k, double* m) {
  int slot = measureCalSlot(kind, index);
  if (slot < 0) return -1;
  LoadCalValues();
  if (k) *k = measureCal[slot].k;
  if (m) *m = measureCal[slot].m;
  return 0;
}

int Measure_SetCalibration(int kind, int index, double k, double m) {
  int slot = measureCalSlot(kind, index);
  if (slot < 0) return -1;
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
  if (raw <= 254) return 1;
  if (raw > 65280) return 2;
  return 0;
}

double CalculateAI(int index, unsigned mode, uint16_t raw) {
  if (!measureCheckAI(index, mode)) return 0;
  double v = measureAdcVolt(raw);
  if (mode == 0) {
    const auto& c = measurePair(MEASURE_CAL_AI_VOLT, index);
    return c.k * (v * 11) + c.m;
  }
  const auto& c = measurePair(MEASURE_CAL_AI_CURRENT, index);
  return c.k * (v * 0.04680851063829787 * 1000) + c.m;
}

double CheckRawAI(int index, unsigned mode, uint16_t raw) {
  if (!measureCheckAI(index, mode)) return 0;
  return raw;
}

double CalculateVoltage(uint8_t value) {
  const auto& c = measurePair(MEASURE_CAL_VOLTAGE, 0);
  return c.k * (value / 255.0 * 3.3 * 9.5) + c.m;
}

uint16_t CalculateAO(int index, double x) {
  if (measureCalSlot(MEASURE_CAL_AO, index) < 0) return 0;
  if (x > 10) x = 10;
  if (x < 0) x = 0;
  const auto& c = measurePair(MEASURE_CAL_AO, index);
  double code = (c.k * x + c.m + 0.223808) * 96.8992;
  // Saturate before the conversion: a wild calibration must give the top code, not a wrapped one.
  if (!(code > 0)) return 0;
  if (code >= 1024) return 1023;
  return static_cast<uint16_t>(code);
}

double CalculateAOOverride(int index, uint16_t code) {
  if (code == 0xFFFF) return -1;
  if (measureCalSlot(MEASURE_CAL_AO, index) < 0) return 0;
  const auto& c = measurePair(MEASURE_CAL_AO, index);
  if (c.k == 0) {
    TVLOG_ERROR("Calibration value for k must not be zero");
    return 0;
  }
  return (code / 96.8992 - 0.223808 - c.m) / c.k;
}

// ---- Tables ----

void measureDecodeInputs(const uint8_t* data, bool raw) {
  if (!raw) measureStatusByte = data[2];
  for (int i = 0; i < 6; i++) {
    uint16_t reading = measureLe16(data + 68 + 2 * i);
    measureSetInput(i, raw ? CheckRawTI(i, reading) : CalculateTI(i, reading));
    measureSetInput(6 + i, TempInputStatus(reading));
  }
  for (int i = 0; i < 2; i++) {
    unsigned mode = measureByte(measureOutput(7 + i));
    uint16_t reading = measureLe16(data + 80 + 2 * i);
    measureSetInput(12 + i, raw ? CheckRawAI(i, mode, reading) : CalculateAI(i, mode, reading));
  }
  for (int i = 0; i < MEASURE_NUM_COUNTERS; i++) {
    uint32_t bits = measureLe32(data + 8 + 4 * i);
    float f;
    memcpy(&f, &bits, sizeof f);
    uint64_t counter = measureLe64(data + 28 + 8 * i);
    measureSetInput(14 + i, data[3 + i]);
    measureSetInput(19 + i, f);
    measureSetInput(24 + i, static_cast<double>(counter));
    if (counter == 0 && measureResetMarks[i] == MEASURE_COUNTER_RESET) measureResetMarks[i] = 0;
  }
  for (int i = 0; i < 4; i++) measureSetInput(31 + i, CalculateAOOverride(i, measureLe16(data + 84 + 2 * i)));
  for (int i = 0; i < 3; i++) measureSetInput(35 + i, data[92 + i]);
  measureSetInput(29, data[0]);
  measureSetInput(30, raw ? data[1] : CalculateVoltage(data[1]));
}

void measureEncodeOutputs(uint8_t* payload, bool off) {
  memset(payload, 0, MEASURE_OUTPUT_PAYLOAD_LEN);
  for (int i = 0; i < 4; i++) {
    uint16_t code = CalculateAO(i, off ? 0 : measureOutput(i));
    payload[4 + 2 * i] = static_cast<uint8_t>(code & 0xFF);
    payload[5 + 2 * i] = static_cast<uint8_t>(code >> 8);
  }
  for (int i = 0; i < 3; i++) payload[1 + i] = off ? 0 : measureByte(measureOutput(4 + i));
  for (int i = 0; i < 2; i++) payload[18 + i] = measureByte(measureOutput(7 + i));
  for (int i = 0; i < MEASURE_NUM_COUNTERS; i++) {
    bool reset = measureOutput(9 + i) == 1 || measureResetMarks[i] == MEASURE_COUNTER_RESET;
    uint8_t control = reset ? MEASURE_COUNTER_RESET : 0;
    control |= static_cast<uint8_t>((measureUnsigned(measureOutput(14 + i)) & 7) << 1);
    payload[12 + i] = control;
  }
  payload[17] = measureByte(measureOutput(19));
  LockGuard l(&measureUpdateLock);
  payload[0] = measureLedByte;
}

int Measure_GetStatusByte() { return measureStatusByte; }

int Measure_GetInputValue(int index, double* value) {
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
  for (int i = 0; i < 3; i++)
    if (leds[i] < 0 || leds[i] >= MEASURE_NUM_LEDS || states[i] < 0 || states[i] > 3) return 0;
  LockGuard l(&measureUpdateLock);
  for (int i = 0; i < 3; i++) {
    measureLedByte = static_cast<uint8_t>(measureLedByte & ~(3 << (2 * leds[i])));
    measureLedByte = static_cast<uint8_t>(measureLedByte | states[i] << (2 * leds[i]));
  }
  return 1;
}

int Measure_SetLed(int led, int state) { return Measure_SetLeds(led, state, led, state, led, state); }

int Measure_ResetCounter(int input) {
  if (input < 0 || input >= MEASURE_NUM_COUNTERS) return -1;
  measureResetMarks[input] = MEASURE_COUNTER_RESET;
  return 0;
}

int Measure_UpgradeMcu() { return -1; }

int Measure_InputsDone() { return 0; }
