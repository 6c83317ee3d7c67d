// The base board's measurement microcontroller: the serial link to it (frames, the status,
// measurement and output exchanges, start-up with reset and version check, calibration), the
// measurement thread that runs the commands of the application motor, and the input and output
// tables the IO layer reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>

#define MEASURE_CAL_FILE "/usr/local/var/vb20Cal.ini"
#define MEASURE_VERSION_FILE "/usr/local/etc/versions/version_mcu.txt"
#define MEASURE_UART_DEVICE "/dev/ttymxc5"

constexpr int MEASURE_RESET_GPIO = 10;  // low holds the microcontroller in reset
constexpr int MEASURE_BAUDRATE = 115200;
constexpr int MEASURE_IDLE_BITS = 35;

// Frame layout.
constexpr uint8_t MEASURE_SOF0 = 0x01;
constexpr uint8_t MEASURE_SOF1 = 0xFE;
constexpr uint8_t MEASURE_ACK = 0x06;
constexpr uint8_t MEASURE_NAK = 0x15;
constexpr int MEASURE_FRAME_MAX = 255;
constexpr char MEASURE_MSG_STATUS = 'A';
constexpr char MEASURE_MSG_MEASURE = 'B';
constexpr char MEASURE_MSG_OUTPUTS = 'C';
constexpr int MEASURE_STATUS_DATA_LEN = 3;
constexpr int MEASURE_MEASURE_DATA_LEN = 95;
constexpr int MEASURE_OUTPUT_PAYLOAD_LEN = 20;

// The software the link expects on the microcontroller.
constexpr unsigned MEASURE_SW_TYPE = 20;
constexpr unsigned MEASURE_SW_VERSION = 3;

constexpr int MEASURE_NUM_INPUTS = 38;
constexpr int MEASURE_NUM_OUTPUTS = 20;
constexpr int MEASURE_NUM_LEDS = 4;
constexpr int MEASURE_NUM_COUNTERS = 5;
constexpr uint8_t MEASURE_COUNTER_RESET = 0xA1;

// Commands of the measurement thread.
constexpr int MEASURE_CMD_MEASURE = 1;
constexpr int MEASURE_CMD_MEASURE_RAW = 2;
constexpr int MEASURE_CMD_OUTPUTS = 3;
constexpr int MEASURE_CMD_OUTPUTS_OFF = 4;
constexpr int MEASURE_CMD_NONE = 5;

// Calibration kinds.
constexpr int MEASURE_CAL_TI = 0;          // temperature inputs 0..5
constexpr int MEASURE_CAL_AI_CURRENT = 1;  // analog inputs 0..1 in current mode
constexpr int MEASURE_CAL_AI_VOLT = 2;     // analog inputs 0..1 in voltage mode
constexpr int MEASURE_CAL_AO = 3;          // analog outputs 0..3
constexpr int MEASURE_CAL_VOLTAGE = 4;     // the supply-voltage byte (index 0)
constexpr int MEASURE_CAL_PAIRS = 15;

// Gain and offset of one measured quantity, in the order of the calibration file.
struct MeasureCalibration {
  double k;
  double m;
};

// ---- Link (measurement thread only) ----

// Resets the microcontroller (unless it is being debugged), opens the port and checks the
// software on the other side. 0 link up; -1 on any failure (logged).
int Measure_Init();
// One request and its reply. 0 when a valid ACK came and its data was copied; -1 otherwise.
int Transceive(char type, const uint8_t* payload, int payloadLen, uint8_t* data, int dataLen);
// Writes the request frame; returns its length (payload length + 6). The buffer holds at least
// that many bytes; the payload at most MEASURE_FRAME_MAX - 6.
int BuildFrame(uint8_t* frame, char type, const uint8_t* payload, int payloadLen);
// Checks a reply for the request type; on ACK copies dataLen bytes to data (may be null).
// 0 valid ACK; -1 otherwise (logged).
int ValidateResponse(const uint8_t* rx, int rxCount, char type, uint8_t* data, int dataLen);
void Measure_WriteVersionFile(unsigned swType, unsigned swVersion);
void LoadCalValues();
void StoreCalValues();
// 0, or -1 for an unknown kind or an index outside the kind's range. Get reloads the file first;
// Set rewrites it. Neither locks: call them on the measurement thread or with it held off.
int Measure_GetCalibration(int kind, int index, double* k, double* m);
int Measure_SetCalibration(int kind, int index, double k, double m);

// ---- Conversions (use the calibration table) ----

double CalculateTI(int index, uint16_t raw);
double CheckRawTI(int index, uint16_t raw);
// 1 short-circuited (raw 0..254), 2 open (above 65280), else 0.
int TempInputStatus(uint16_t raw);
// mode 0 volt, 1 current.
double CalculateAI(int index, unsigned mode, uint16_t raw);
double CheckRawAI(int index, unsigned mode, uint16_t raw);
double CalculateVoltage(uint8_t value);
// The 10-bit code for an analog output of x volts (0..10).
uint16_t CalculateAO(int index, double x);
// The value that produces a code reported back by an analog output; -1 for 0xFFFF (no override).
double CalculateAOOverride(int index, uint16_t code);

// ---- Tables ----

// Fills the input table from the data of a measurement reply (raw: readings unconverted).
void measureDecodeInputs(const uint8_t* data, bool raw);
// Builds the payload of the output frame from the output table, the LEDs and the counter-reset
// marks; off sends the analog outputs and outputs 4..6 as 0.
void measureEncodeOutputs(uint8_t* payload, bool off);

// ---- Thread ----

// 0 when the thread was started, else the error code of the lock or the thread creation.
int Measure_StartThread(int priority, int commandWaitSeconds);
void Measure_SetEvents(int inputsEvent, int cycleEvent);
// limit: accept at most one such command per 1500 ms, drop the others.
void Measure_PostCommand(int command, int limit);
void Measure_RequestMeasure(int limit);
void Measure_RequestOutputs();
int Measure_GetState();
int Measure_GetHwErrors();
int Measure_TakeLinkTrouble();
int Measure_GetStatusByte();
int Measure_GetInputValue(int index, double* value);
int Measure_SetInputValue(int index, double value);
int Measure_GetOutputValue(int index, double* value);
int Measure_SetOutputValue(int index, double value);
int Measure_SetLed(int led, int state);
int Measure_SetLeds(int led1, int state1, int led2, int state2, int led3, int state3);
int Measure_ResetCounter(int input);
int Measure_UpgradeMcu();
// Called by the board IO unit when the inputs of a second have arrived; nothing to do here.
int Measure_InputsDone();
