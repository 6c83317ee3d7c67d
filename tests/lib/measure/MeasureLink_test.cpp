// Frames, reply checks, conversions, calibration file and the two value tables of the board's
// measurement link. The thread itself runs against the board simulator in the system tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Log.h"
#include "Measure_VB20.h"
#include "TestRoot.h"

namespace {

// Guards the lines the sink appends, since the sink may be called while a test reads them through
// onlyLog.
std::mutex logMutex;
std::vector<std::string> logLines;
// Keeps each line whole and ignores the first argument, so tests match on text alone.
void logSink(unsigned, const char* line) {
  std::lock_guard<std::mutex> l(logMutex);
  logLines.emplace_back(line);
}

// Collects log lines for one test; every test starts with default calibration in a fresh root.
class MeasureTest : public testing::Test {
 protected:
  void SetUp() override {
    logLines.clear();
    // Limits are reset first so that repeated messages from earlier tests cannot hold back the
    // lines this test expects.
    Log_ResetLimits();
    const LogDeps logDeps{logSink};
    Log_SetDeps(&logDeps);
    root_.write(MEASURE_CAL_FILE, "");  // makes the folder; the calls below write the file
    // Each call rewrites the whole calibration file, so after these fifteen pairs (6 + 2 + 2 + 4 +
    // 1) the file holds fifteen lines of k = 1, m = 0 in this order.
    for (int i = 0; i < 6; i++) Measure_SetCalibration(MEASURE_CAL_TI, i, 1, 0);
    for (int i = 0; i < 2; i++) Measure_SetCalibration(MEASURE_CAL_AI_VOLT, i, 1, 0);
    for (int i = 0; i < 2; i++) Measure_SetCalibration(MEASURE_CAL_AI_CURRENT, i, 1, 0);
    for (int i = 0; i < 4; i++) Measure_SetCalibration(MEASURE_CAL_AO, i, 1, 0);
    Measure_SetCalibration(MEASURE_CAL_VOLTAGE, 0, 1, 0);
    for (int i = 0; i < MEASURE_NUM_OUTPUTS; i++) Measure_SetOutputValue(i, 0);
    // Read as LED/state pairs plus one single LED, all four LEDs start in state 0, so the LED byte
    // starts at zero.
    Measure_SetLeds(0, 0, 1, 0, 2, 0);
    Measure_SetLed(3, 0);
    // The setup calls above may log, and no test should see those lines.
    logLines.clear();
  }
  // Unhooks the sink so lines logged after the test do not land in the shared vector.
  void TearDown() override { Log_SetDeps(nullptr); }

  // The one log line, or "" when there is none or more than one.
  static std::string onlyLog() {
    std::lock_guard<std::mutex> l(logMutex);
    return logLines.size() == 1 ? logLines[0] : "";
  }

  TestRoot root_;
};

// Room for the payload plus six bytes: four header bytes and two checksum bytes. BuildFrame
// returns the length it wrote, so the vector is cut to that; an empty 'A' frame gives 6 bytes with
// length byte 0x06.
std::vector<uint8_t> frameOf(char type, std::vector<uint8_t> payload) {
  std::vector<uint8_t> f(payload.size() + 6);
  int n = BuildFrame(f.data(), type, payload.data(), static_cast<int>(payload.size()));
  f.resize(static_cast<size_t>(n));
  return f;
}

// CRC-16/MODBUS written out bit by bit here, apart from the library's table-driven one.
void appendCrc(std::vector<uint8_t>& f) {
  // Starts at 0xFFFF, uses the reflected polynomial 0xA001 and appends the low byte first, so it
  // is an independent check on the library's checksum.
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : f) {
    crc ^= byte;
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
}

// A reply as the microcontroller sends it; data bytes count 1, 2, 3, ...
std::vector<uint8_t> reply(char type, uint8_t ack, int dataLen, int extra = 0) {
  // The length byte counts all seven framing bytes (two start bytes, type, length, ack and two
  // checksum bytes) plus the data and any extra bytes, so 95 data bytes give a 102-byte frame.
  std::vector<uint8_t> f = {0x01, 0xFE, static_cast<uint8_t>(type), static_cast<uint8_t>(dataLen + 7 + extra), ack};
  for (int i = 0; i < dataLen + extra; i++) f.push_back(static_cast<uint8_t>(i + 1));
  appendCrc(f);
  return f;
}

}  // namespace

TEST_F(MeasureTest, RequestFrames) {
  EXPECT_EQ(frameOf('A', {}), (std::vector<uint8_t>{0x01, 0xFE, 0x41, 0x06, 0xD0, 0x7A}));
  EXPECT_EQ(frameOf('B', {0x01}), (std::vector<uint8_t>{0x01, 0xFE, 0x42, 0x07, 0x01, 0x4B, 0xCC}));
  std::vector<uint8_t> payload(20, 0x55);
  auto c = frameOf('C', payload);
  ASSERT_EQ(c.size(), 26u);
  EXPECT_EQ(c[3], 0x1A);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), c.begin() + 4));
}

TEST_F(MeasureTest, ReplyChecks) {
  // Changes one byte and then recomputes the checksum, so only the changed field can fail the
  // check.
  auto setByte = [](size_t at, uint8_t v) {
    return [=](std::vector<uint8_t>& f) {
      f[at] = v;
      f.resize(f.size() - 2);
      appendCrc(f);
    };
  };
  struct Case {
    const char* name;
    char type;
    std::vector<uint8_t> frame;
    std::function<void(std::vector<uint8_t>&)> change;
    const char* log;  // "" for a valid reply
  };
  auto none = [](std::vector<uint8_t>&) {};
  std::vector<Case> cases = {
      {"valid", 'B', reply('B', 0x06, 95), none, ""},
      {"extra bytes counted", 'B', reply('B', 0x06, 95, 1), none, ""},
      {"nothing", 'A', {}, none, "Frame error. Frame is to short. Received 0 bytes, expected 10"},
      {"one short", 'B', reply('B', 0x06, 95), [](auto& f) { f.pop_back(); },
       "Frame error. Frame is to short. Received 101 bytes, expected 102"},
      {"short nak", 'B', reply('B', 0x15, 0), none,
       "Frame error. Frame is to short. Received 7 bytes, expected 102"},
      {"first byte", 'A', reply('A', 0x06, 3), setByte(0, 0x02),
       "Frame error. First byte is expected to be 0x01, got 0x02"},
      {"second byte", 'A', reply('A', 0x06, 3), setByte(1, 0xFF),
       "Frame error. Second byte is expected to be 0xFE, got 0xFF"},
      {"type", 'B', reply('C', 0x06, 95), none,
       "Frame error. Unexpected message type. Expected B, got C"},
      {"length byte", 'B', reply('B', 0x06, 95), setByte(3, 103), "Frame error. Expected 103 bytes, got 102"},
      {"uncounted byte", 'A', reply('A', 0x06, 3), [](auto& f) { f.push_back(0); },
       "Frame error. Expected 10 bytes, got 11"},
      {"checksum", 'A', {0x01, 0xFE, 0x41, 0x0A, 0x06, 20, 3, 0, 0x00, 0x00}, none, "Checksum error. Expected 0x"},
      {"nak", 'C', reply('C', 0x15, 0), none, "Data error. NAK received"},
      {"neither", 'B', reply('B', 0x07, 95), none, "Data error. Expected ACK or NAK, got 0x07"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logLines.clear();
    c.change(c.frame);
    uint8_t data[100];
    // The 0xEE fill shows whether anything was copied: a failed check must leave data[0]
    // untouched.
    memset(data, 0xEE, sizeof data);
    // The length the caller expects; 'A' with 3 gives an expected frame of 3 + 7 = 10 bytes, as
    // the "nothing" case logs.
    int dataLen = c.type == 'A' ? 3 : c.type == 'B' ? 95 : 0;
    int r = ValidateResponse(c.frame.data(), static_cast<int>(c.frame.size()), c.type, data, dataLen);
    if (*c.log == '\0') {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(logLines.empty());
      EXPECT_EQ(data[0], 1);
      EXPECT_EQ(data[94], 95);
      EXPECT_EQ(data[95], 0xEE);  // the extra byte is not copied
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_NE(onlyLog().find(c.log), std::string::npos) << onlyLog();
      EXPECT_EQ(data[0], 0xEE);
    }
  }
  // The checksum text gives the computed value first, then the received one.
  std::vector<uint8_t> f = reply('A', 0x06, 3);
  char want[64];
  // The frame carries the checksum low byte first, but the text prints it high byte first. After
  // flipping bit 4 of f[8], the computed value stays f[9]f[8] and the received one becomes
  // f[9](f[8]^0x10).
  snprintf(want, sizeof want, "Expected 0x%02X%02X, got 0x%02X%02X", f[9], f[8], f[9], f[8] ^ 0x10);
  f[8] ^= 0x10;
  logLines.clear();
  // With a bad checksum the copy is never reached, so a null data pointer is not touched.
  EXPECT_EQ(ValidateResponse(f.data(), 10, 'A', nullptr, 3), -1);
  EXPECT_NE(onlyLog().find(want), std::string::npos) << onlyLog();
}

TEST_F(MeasureTest, Conversions) {
  const struct {
    uint16_t raw;
    int status;
  } statuses[] = {{0, 1}, {100, 1}, {254, 1}, {255, 0}, {30000, 0}, {65280, 0}, {65281, 2}, {0xFFFF, 2}};
  // From the table: raw 0 to 254 give status 1, 255 to 65280 give 0, and 65281 up give 2.
  for (const auto& s : statuses) EXPECT_EQ(TempInputStatus(s.raw), s.status) << s.raw;

  // A PT1000 at about 20 degrees.
  EXPECT_NEAR(CalculateTI(0, 44151), 1077.905, 0.001);
  // Calibration applies k * x + m to the converted value: 2 * 1077.905 + 5.
  Measure_SetCalibration(MEASURE_CAL_TI, 3, 2, 5);
  EXPECT_NEAR(CalculateTI(3, 44151), 2 * 1077.905 + 5, 0.002);
  EXPECT_NEAR(CalculateAI(0, 0, 32768), 7.50933, 1e-5);
  EXPECT_NEAR(CalculateAI(1, 1, 32768), 31.95461, 1e-5);
  Measure_SetCalibration(MEASURE_CAL_AI_CURRENT, 1, 0.5, 1);  // the voltage pair stays
  EXPECT_NEAR(CalculateAI(1, 1, 32768), 0.5 * 31.95461 + 1, 1e-5);
  EXPECT_NEAR(CalculateAI(1, 0, 32768), 7.50933, 1e-5);
  EXPECT_NEAR(CalculateVoltage(195), 23.97353, 1e-5);

  // Zero and negative values both give code 21. The result is capped at 1023, as the large offset
  // shows, and floored at 0 once calibration pushes it below.
  EXPECT_EQ(CalculateAO(0, 0), 21);
  EXPECT_EQ(CalculateAO(0, -3), 21);
  EXPECT_EQ(CalculateAO(0, 12.5), 990);
  EXPECT_EQ(CalculateAO(3, 5), 506);
  Measure_SetCalibration(MEASURE_CAL_AO, 1, 1, 700);  // far beyond the top code
  EXPECT_EQ(CalculateAO(1, 10), 1023);
  Measure_SetCalibration(MEASURE_CAL_AO, 1, 1, -5);
  EXPECT_EQ(CalculateAO(1, 1), 0);
  // 0xFFFF is answered with -1 and not converted.
  EXPECT_EQ(CalculateAOOverride(0, 0xFFFF), -1);
  EXPECT_NEAR(CalculateAOOverride(0, 500), 4.93619, 1e-5);
  // Converting to a code and back loses at most one code step, about 0.011.
  EXPECT_NEAR(CalculateAOOverride(2, CalculateAO(2, 7.25)), 7.25, 0.011);  // one code step
  // None of the valid calls above may log.
  EXPECT_TRUE(logLines.empty());

  // Each refused call returns 0 and logs one line. The braced initializer evaluates its entries
  // left to right, so the log lines come in the table's order. The last entry first sets k to
  // zero.
  const struct {
    double value;
    const char* log;
  } refused[] = {
      {CalculateTI(6, 1000), "Index 6 out of range. Only 6 temperature inputs available"},
      {CheckRawTI(6, 1000), "Index 6 out of range. Only 6 raw temperature inputs available"},
      {CalculateAI(2, 0, 1000), "Index 2 out of range. Only 2 temperature inputs available"},
      {CalculateAI(0, 2, 1000), "Only type 0 (volt) or 1 (current) is allowed"},
      {CheckRawAI(0, 2, 1000), "Only type 0 (volt) or 1 (current) is allowed"},
      {(Measure_SetCalibration(MEASURE_CAL_AO, 0, 0, 1), CalculateAOOverride(0, 500)),
       "Calibration value for k must not be zero"},
  };
  ASSERT_EQ(logLines.size(), std::size(refused));
  for (size_t i = 0; i < std::size(refused); i++) {
    EXPECT_EQ(refused[i].value, 0) << refused[i].log;
    EXPECT_NE(logLines[i].find(refused[i].log), std::string::npos) << logLines[i];
  }
}

TEST_F(MeasureTest, CalibrationFile) {
  // Six good lines, then one that does not read: the pairs after it keep their values too.
  root_.write(MEASURE_CAL_FILE,
              "2 1\n2 2\n2 3\n2 4\n2 5\n2.5 6\nvolt 1\n3 3\n3 3\n3 3\n3 3\n3 3\n3 3\n3 3\n3 3\n");
  double k = 0, m = 0;
  // The reads reflect the file up to its unreadable seventh line. Every pair after that line keeps
  // its value from SetUp.
  EXPECT_EQ(Measure_GetCalibration(MEASURE_CAL_TI, 5, &k, &m), 0);
  EXPECT_EQ(k, 2.5);
  EXPECT_EQ(m, 6);
  EXPECT_EQ(Measure_GetCalibration(MEASURE_CAL_AI_VOLT, 0, &k, &m), 0);
  EXPECT_EQ(k, 1);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(Measure_GetCalibration(MEASURE_CAL_VOLTAGE, 0, &k, &m), 0);
  EXPECT_EQ(k, 1);

  // Writing one pair rewrites the whole file in its order: the current pair of input 1 is line 10.
  EXPECT_EQ(Measure_SetCalibration(MEASURE_CAL_AI_CURRENT, 1, 3, -4.25), 0);
  std::string text = root_.read(MEASURE_CAL_FILE);
  // Fifteen pairs, each printed with six decimals, so the first line "2.000000 1.000000\n" is 18
  // characters.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
  EXPECT_EQ(text.substr(0, 18), "2.000000 1.000000\n");
  EXPECT_NE(text.find("2.500000 6.000000\n1.000000 0.000000\n1.000000 0.000000\n1.000000 0.000000\n"
                      "3.000000 -4.250000\n1.000000 0.000000\n"),
            std::string::npos)
      << text;

  // For kinds 0 to 4, each index is just outside that kind's count or below zero; kinds 5 and -1
  // are outside the kinds. Every get and set must refuse them.
  for (auto [kind, index] : {std::pair{0, 6}, {1, 2}, {2, -1}, {3, 4}, {4, 1}, {5, 0}, {-1, 0}}) {
    EXPECT_EQ(Measure_GetCalibration(kind, index, &k, &m), -1) << kind << " " << index;
    EXPECT_EQ(Measure_SetCalibration(kind, index, 9, 9), -1) << kind << " " << index;
  }
  // The refused sets leave the file as it was.
  EXPECT_EQ(root_.read(MEASURE_CAL_FILE), text);

  // A missing file is written from the table in memory.
  std::remove(root_.path(MEASURE_CAL_FILE).c_str());
  logLines.clear();
  // The rewritten file must match the earlier text byte for byte.
  LoadCalValues();
  EXPECT_NE(onlyLog().find("Calibration file not found. Writing default values"), std::string::npos);
  EXPECT_EQ(root_.read(MEASURE_CAL_FILE), text);

  // A file that cannot be written leaves the table alone.
  std::remove(root_.path(MEASURE_CAL_FILE).c_str());
  // Creating a file below the calibration path turns that path into a folder, so opening it for
  // writing fails. The set still returns 0 and logs.
  root_.write(std::string(MEASURE_CAL_FILE) + "/x", "");
  logLines.clear();
  EXPECT_EQ(Measure_SetCalibration(MEASURE_CAL_TI, 0, 7, 7), 0);
  EXPECT_NE(onlyLog().find("Unable to open calibration file: " + root_.path(MEASURE_CAL_FILE) +
                           ", DEfault calibration values will be used"),
            std::string::npos)
      << onlyLog();
}

TEST_F(MeasureTest, VersionFile) {
  // The file does not exist yet, so this write only logs.
  Measure_WriteVersionFile(20, 2);
  EXPECT_NE(onlyLog().find("Unable to open version file for MCU"), std::string::npos);
  root_.write(MEASURE_VERSION_FILE, "old text that is longer");
  Measure_WriteVersionFile(20, 2);
  // The minor number is padded to two digits, 2 giving "02", and the longer old text leaves no
  // tail.
  EXPECT_EQ(root_.read(MEASURE_VERSION_FILE), "20.02");
  Measure_WriteVersionFile(7, 123);
  EXPECT_EQ(root_.read(MEASURE_VERSION_FILE), "7.123");
}

namespace {
// Measurement data with distinct readings in every field.
std::vector<uint8_t> measureData(uint16_t counter2) {
  // Little-endian fields: byte 0 to input 29, byte 1 to input 30, byte 2 the status byte, bytes 3
  // to 7 to inputs 14 to 18. Floats sit at 8 + 4 * (input - 19). Eight-byte counters sit at 28 + 8
  // * (input - 24). Temperatures start at 68, analog inputs at 80, output readbacks at 84, and
  // bytes 92 to 94 go to inputs 35 to 37.
  std::vector<uint8_t> d(95, 0);
  d[0] = 7;
  d[1] = 195;
  d[2] = 0x5A;
  for (int i = 0; i < 5; i++) d[3 + i] = static_cast<uint8_t>(10 + i);
  auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int b = 0; b < bytes; b++) d[at + b] = static_cast<uint8_t>(v >> (8 * b));
  };
  put(8 + 4, 0x3FC00000, 4);  // 1.5f
  put(8 + 12, 0xC1200000, 4);  // -10.0f
  put(28 + 8, (uint64_t{1} << 40) + 1, 8);
  put(28 + 16, counter2, 8);
  const uint16_t ti[] = {44151, 100, 0xFFFF, 30000, 254, 65281};
  for (int i = 0; i < 6; i++) put(68 + 2 * i, ti[i], 2);
  put(80, 32768, 2);
  put(82, 32768, 2);
  const uint16_t ao[] = {0xFFFF, 500, 21, 1023};
  for (int i = 0; i < 4; i++) put(84 + 2 * i, ao[i], 2);
  d[92] = 0xAA;
  d[93] = 0xBB;
  d[94] = 0xCC;
  return d;
}

double input(int i) {
  // The sentinel shows when a read left the value unset.
  double v = -12345;
  EXPECT_EQ(Measure_GetInputValue(i, &v), 1);
  return v;
}
}  // namespace

TEST_F(MeasureTest, InputTable) {
  Measure_SetOutputValue(7, 0);  // analog input 0 in volts
  Measure_SetOutputValue(8, 1);  // analog input 1 in milliamperes
  measureDecodeInputs(measureData(9).data(), false);
  EXPECT_NEAR(input(0), 1077.905, 0.001);
  const int status[] = {0, 1, 2, 0, 1, 2};
  // Statuses 6 to 11 come from the temperature raw values 44151, 100, 0xFFFF, 30000, 254 and
  // 65281, through TempInputStatus.
  for (int i = 0; i < 6; i++) EXPECT_EQ(input(6 + i), status[i]) << i;
  EXPECT_NEAR(input(12), 7.50933, 1e-5);
  EXPECT_NEAR(input(13), 31.95461, 1e-5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(input(14 + i), 10 + i);
  EXPECT_EQ(input(20), 1.5);
  EXPECT_EQ(input(22), -10);
  // (1 << 40) + 1 from the counter at offset 36.
  EXPECT_EQ(input(25), 1099511627777.0);
  EXPECT_EQ(input(26), 9);
  EXPECT_EQ(input(29), 7);
  EXPECT_NEAR(input(30), 23.97353, 1e-5);
  // Readback 0xFFFF gives -1, and 500 gives 4.93619 as in Conversions.
  EXPECT_EQ(input(31), -1);
  EXPECT_NEAR(input(32), 4.93619, 1e-5);
  EXPECT_EQ(input(35), 0xAA);
  EXPECT_EQ(input(37), 0xCC);
  EXPECT_EQ(Measure_GetStatusByte(), 0x5A);

  // Raw: readings unconverted, the status byte kept from before.
  auto raw = measureData(9);
  raw[2] = 0x11;
  measureDecodeInputs(raw.data(), true);
  EXPECT_EQ(input(0), 44151);
  EXPECT_EQ(input(7), 1);
  EXPECT_EQ(input(12), 32768);
  EXPECT_EQ(input(30), 195);
  EXPECT_EQ(Measure_GetStatusByte(), 0x5A);

  double v;
  // Valid inputs are 0 to 37 and outputs 0 to 19, and a null value pointer is refused.
  EXPECT_EQ(Measure_GetInputValue(38, &v), 0);
  EXPECT_EQ(Measure_GetInputValue(-1, &v), 0);
  EXPECT_EQ(Measure_GetInputValue(0, nullptr), 0);
  EXPECT_EQ(Measure_SetInputValue(38, 1), 0);
  EXPECT_EQ(Measure_SetInputValue(37, 1.25), 1);
  EXPECT_EQ(input(37), 1.25);
  EXPECT_EQ(Measure_SetOutputValue(20, 1), 0);
  EXPECT_EQ(Measure_GetOutputValue(20, &v), 0);
  EXPECT_EQ(Measure_GetOutputValue(19, nullptr), 0);
}

TEST_F(MeasureTest, OutputPayload) {
  const double outputs[20] = {12.5, 0, -3, 5, 300, -1, 7.9, 1, 0, 1, 2, 0, 0, 0, 3, 9, 0, 0, 0, 255};
  for (int i = 0; i < 20; i++) Measure_SetOutputValue(i, outputs[i]);
  EXPECT_EQ(Measure_SetLed(2, 3), 1);
  EXPECT_EQ(Measure_SetLed(0, 1), 1);
  EXPECT_EQ(Measure_SetLed(2, 2), 1);
  // Any LED or state out of range changes nothing.
  EXPECT_EQ(Measure_SetLeds(0, 2, 4, 1, 1, 1), 0);
  EXPECT_EQ(Measure_SetLeds(0, 2, 1, 4, 1, 1), 0);
  EXPECT_EQ(Measure_SetLed(-1, 0), 0);

  // Each LED takes two bits, LED 0 lowest: LED 0 in state 1 and LED 2 in state 2 give 0x01 | 0x20
  // = 0x21. LED 0 still at 1 shows the refused SetLeds calls applied none of their pairs.
  uint8_t p[20];
  measureEncodeOutputs(p, false);
  const uint8_t on[20] = {0x21, 44, 0, 7, 0xDE, 0x03, 21, 0, 21, 0, 0xFA, 0x01, 0xA7, 0x02, 0, 0, 0, 255, 1, 0};
  EXPECT_EQ(std::vector<uint8_t>(p, p + 20), std::vector<uint8_t>(on, on + 20));
  // Passing true drops the four analog output codes (bytes 4 to 11) to 21, the code for zero, and
  // bytes 1 to 3 to zero. The LED byte and bytes 12 on stay.
  measureEncodeOutputs(p, true);
  const uint8_t off[20] = {0x21, 0, 0, 0, 21, 0, 21, 0, 21, 0, 21, 0, 0xA7, 0x02, 0, 0, 0, 255, 1, 0};
  EXPECT_EQ(std::vector<uint8_t>(p, p + 20), std::vector<uint8_t>(off, off + 20));

  EXPECT_EQ(Measure_SetLeds(3, 3, 0, 0, 1, 2), 1);
  measureEncodeOutputs(p, false);
  // LED 3 in state 3 gives 0xC0, LED 1 in state 2 gives 0x08, and LED 2 keeps 0x20: 0xE8.
  EXPECT_EQ(p[0], 0xE8);
}

TEST_F(MeasureTest, CounterResetLastsUntilTheCounterReadsZero) {
  EXPECT_EQ(Measure_ResetCounter(5), -1);
  EXPECT_EQ(Measure_ResetCounter(-1), -1);
  Measure_SetOutputValue(16, 2);  // the input's mode travels in the same byte
  EXPECT_EQ(Measure_ResetCounter(2), 0);
  uint8_t p[20];
  // measureData puts the value at offset 44, the counter of index 2. Reading 5 keeps the reset in
  // the payload; reading 0 ends it for the next encode.
  for (uint16_t counter : {5, 0}) {
    measureEncodeOutputs(p, false);
    EXPECT_EQ(p[14], 0xA5) << counter;
    EXPECT_EQ(p[12], 0);
    measureDecodeInputs(measureData(counter).data(), false);
  }
  measureEncodeOutputs(p, false);
  EXPECT_EQ(p[14], 0x04);
}
