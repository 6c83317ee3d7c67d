// The M-Bus tool commands, worker and result file against simulated meters (tools/mbussim) on
// a pseudo-terminal linked as the first field-bus port below a test root. The COMMOTOR pause
// and resume are recorded instead of being sent to a parameter bank. The runs wait three times
// the reply time of the line, so that a slow simulator on a loaded machine is not taken for a
// silent meter.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MBus_Tools.h"
#include "ParBankModules.h"
#include "TestRoot.h"
#include "WatchDog.h"
#include "mbus_context.h"

namespace {

constexpr int kPort1 = 2;   // COMMOTOR rows of Type 1 and 2
constexpr int kPort2 = 3;
constexpr int kModbusTcp = 4;

int testType(int index) {
  switch (index) {
    case kPort1: return 1;
    case kPort2: return 2;
    case kModbusTcp: return 3;
    case 1: return 6;
    case 5: return 10;
    default: return -1;
  }
}
const MBusToolsServices testServices = {testType};

std::mutex requestsLock;
std::vector<std::string> requests;
bool refusePause = false;
int recordRequest(int index, const char* cmd) {
  std::lock_guard<std::mutex> l(requestsLock);
  requests.push_back(std::to_string(index) + " " + cmd);
  return refusePause && strcmp(cmd, "PAUSE") == 0 ? -1 : 0;
}
std::vector<std::string> takeRequests() {
  std::lock_guard<std::mutex> l(requestsLock);
  std::vector<std::string> out;
  out.swap(requests);
  return out;
}

int restoring = 0;

// The simulator as a child process, driven through its control lines.
class Sim {
 public:
  Sim(const std::string& link, const std::string& config) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string tool = TestSourceDir() + "/tools/mbussim";
      if (config.empty())
        execl("/usr/bin/python3", "python3", tool.c_str(), "--link", link.c_str(), (char*)nullptr);
      else
        execl("/usr/bin/python3", "python3", tool.c_str(), "--link", link.c_str(), "--config", config.c_str(),
              (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    std::string ready = Line();
    EXPECT_EQ(ready.rfind("READY ", 0), 0u) << ready;
  }
  ~Sim() {
    fputs("quit\n", to_);
    fclose(to_);
    int status;
    waitpid(pid_, &status, 0);
    fclose(from_);
  }
  json_t* Ask(const char* command) {
    fprintf(to_, "%s\n", command);
    fflush(to_);
    return json_loads(Line().c_str(), 0, nullptr);
  }
  void Tell(const char* command) { json_decref(Ask(command)); }
  // The select masks the meters saw, as the 16-character texts.
  std::vector<std::string> Selections() {
    std::vector<std::string> out;
    json_t* log = Ask("log");
    size_t i;
    json_t* f;
    json_array_foreach(json_object_get(log, "frames"), i, f) {
      std::string hex = json_string_value(f);
      if (hex.size() < 20 || hex.compare(12, 8, "53 FD 52") != 0) continue;
      auto b = [&](int n) { return hex.substr(21 + 3 * n, 2); };
      out.push_back(b(3) + b(2) + b(1) + b(0) + b(5) + b(4) + b(6) + b(7));
    }
    json_decref(log);
    return out;
  }
  int MeterField(int meter, const char* field) {
    json_t* s = Ask("state");
    int v = static_cast<int>(json_integer_value(json_object_get(json_array_get(json_object_get(s, "meters"), meter), field)));
    json_decref(s);
    return v;
  }

 private:
  std::string Line() {
    char buf[65536];
    if (!fgets(buf, sizeof buf, from_)) return "";
    return buf;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class MBusTools : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool watchdog = WatchDog_Run(getpid()) == 0;  // the tool thread registers with it
    ASSERT_TRUE(watchdog);
    root_.write("/run/torvane/.keep", "");
    root_.write("/dev/.keep", "");
    MBus_Tools_SetServices(&testServices);
    mbus_context_set_commotor_request(recordRequest);
    mbus_context_set_sleep([](unsigned) {});
    static ParBankModules modules{};
    modules.IsRestoreActive = [] { return restoring; };
    ParBank_SetModules(&modules);
    refusePause = false;
    restoring = 0;
    takeRequests();
    // Each test starts from empty stores and files.
    clear_and_write_result(mbus_context_get('1'), 1);
    clear_and_write_result(mbus_context_get('2'), 1);
    MBus_Tools_Init();
  }
  void TearDown() override {
    MBus_Tools_StopAll();
    MBus_Tools_WaitAllStopped();
    mbus_context_set_commotor_request(nullptr);
    mbus_context_set_sleep(nullptr);
    ParBank_SetModules(nullptr);
  }
  void StartSim(const char* meters = nullptr) {
    std::string config;
    if (meters) {
      config = root_.path("/tmp/meters.json");
      root_.write("/tmp/meters.json", meters);
    }
    sim_ = std::make_unique<Sim>(root_.path("/dev/ttymxc1"), config);
  }
  json_t* Result(char letter = '1') {
    return json_loads(root_.read(std::string("/run/torvane/mbus-result-") + letter + ".json").c_str(), 0, nullptr);
  }
  // Waits (boundedly) for the run to end and returns the file it left.
  json_t* WaitDone(char letter = '1') {
    mbus_context_wait_until_stopped(mbus_context_get(letter));
    return Result(letter);
  }
  // Primary addresses of the scan results.
  static std::vector<int> Primaries(json_t* doc) {
    std::vector<int> out;
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(json_object_get(doc, "result"), "scanPrimary"), i, v)
        out.push_back(static_cast<int>(json_integer_value(json_object_get(v, "address"))));
    return out;
  }
  static int StateInt(json_t* doc, const char* key) {
    return static_cast<int>(json_integer_value(json_object_get(json_object_get(doc, "state"), key)));
  }
  static json_t* Probes(json_t* doc) { return json_object_get(json_object_get(doc, "result"), "probe"); }
  int Cmd(const char* text, int index = kPort1) {
    int code = -1;
    return MBus_Tools_Command(index, text, &code) ? code : 10;
  }

  TestRoot root_;
  LogCapture log_;
  std::unique_ptr<Sim> sim_;
};

const char* kFastMeters = R"([
  {"primary": 1, "id": "12345678", "manufacturer": "TVA", "version": 1, "medium": 7, "baud": 9600},
  {"primary": 5, "id": "12345679", "manufacturer": "TVA", "version": 1, "medium": 7, "baud": 9600},
  {"primary": 7, "id": "87654321", "manufacturer": "TVB", "version": 2, "medium": 4, "baud": 9600, "telegrams": 3}
])";

TEST_F(MBusTools, FileBeforeAnyCommandIsIdleAndEmpty) {
  json_t* doc = Result('2');
  ASSERT_NE(doc, nullptr);
  json_t* state = json_object_get(doc, "state");
  EXPECT_TRUE(json_is_false(json_object_get(state, "running")));
  EXPECT_EQ(json_object_size(json_object_get(state, "command")), 0u);
  EXPECT_EQ(StateInt(doc, "commandStatus"), 0);
  EXPECT_EQ(StateInt(doc, "baudrate"), 0);
  for (const char* list : {"scanPrimary", "scanSecondary", "probe"})
    EXPECT_EQ(json_array_size(json_object_get(json_object_get(doc, "result"), list)), 0u) << list;
  // One line, members separated by ", " and ": ", no final line break.
  std::string text = root_.read("/run/torvane/mbus-result-2.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"running\": false"), std::string::npos);
  json_decref(doc);
}

TEST_F(MBusTools, CommandTextsAndArgumentChecks) {
  struct Case {
    const char* text;
    int index;
    int code;
  } cases[] = {
      {"MBusScanPrimary=2400,1,0,250,2,1x", kPort1, 10},          // a character after the last field
      {"MBusScanPrimary=2400,1,0,250,2", kPort1, 10},             // a field missing
      {"MBusScanPrimary=2400,1,9,8,2,1", kPort1, 2},              // start above stop
      {"MBusScanPrimary=2400,1,0,251,2,1", kPort1, 2},
      {"MBusScanPrimary=2400,1,-1,5,2,1", kPort1, 2},
      {"MBusScanSecondary=2400,1,0,FFFFFFFFFFFFFFF,1,0", kPort1, 2},     // 15 characters
      {"MBusScanSecondary=2400,1,0,FFFFFFFFFFFFFFFFF,1,0", kPort1, 10},  // 17 characters
      {"MBusProbe=2400,1,12345678123456789", kPort1, 10},
      {"MBusSetPrimaryAddress=2400,1,5,253,1,0", kPort1, 2},
      {"MBusSetPrimaryAddress=2400,1,5,256,1,0", kPort1, 2},
      {"MBusSetPrimaryAddress=2400,1,5,-1,1,0", kPort1, 2},
      {"MBusScanPrimary=2400,1,0,5,1,0", kModbusTcp, 2},          // Type 3
      {"MBusProbe=2400,1,5", 1, 2},                               // Type 6
      {"MBusClearResult", 5, 2},                                  // Type 10
      {"MBusStop", 99, 2},                                        // no such row
      {"MBusStop", kPort1, 0},                                    // idle: nothing to do
      {"MBusClearResult", kPort1, 0},
      {"RUN", kPort1, 10},                                        // not an M-Bus text
  };
  for (const auto& c : cases) EXPECT_EQ(Cmd(c.text, c.index), c.code) << c.text;
  EXPECT_EQ(log_.Count("Unexpected new address 253"), 1);
  EXPECT_EQ(log_.Count("M-Bus on COMMOTOR(4) of type 3 is not supported"), 1);
  EXPECT_TRUE(takeRequests().empty());  // nothing was started
}

TEST_F(MBusTools, PrimaryScanFindsMetersThenReadsThemOut) {
  StartSim(kFastMeters);
  ASSERT_EQ(Cmd("MBusScanPrimary=9600,3,0,10,3,1"), 0);
  json_t* doc = WaitDone();
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{"2 PAUSE", "2 RUN"}));
  EXPECT_EQ(StateInt(doc, "commandStatus"), 0);
  EXPECT_EQ(StateInt(doc, "baudrate"), 9600);
  EXPECT_EQ(json_object_size(json_object_get(json_object_get(doc, "state"), "command")), 0u);
  EXPECT_EQ(Primaries(doc), (std::vector<int>{1, 5, 7}));
  json_t* probes = Probes(doc);
  ASSERT_EQ(json_array_size(probes), 3u);
  // Single-telegram meters answer the extra 0x5B request too; the three-telegram meter is read
  // out over all its telegrams.
  json_t* data1 = json_object_get(json_array_get(probes, 0), "data");
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(probes, 0), "address")), 1);
  EXPECT_NE(json_object_get(data1, "telegram7b"), nullptr);
  EXPECT_NE(json_object_get(data1, "maybeTelegram5b"), nullptr);
  json_t* data7 = json_object_get(json_array_get(probes, 2), "data");
  EXPECT_EQ(json_object_get(data7, "telegram7b"), nullptr);
  json_t* telegrams = json_object_get(data7, "telegrams");
  ASSERT_EQ(json_array_size(telegrams), 3u);
  // The last telegram: no "more records follow" mark before its checksum.
  std::string last = json_string_value(json_object_get(json_array_get(telegrams, 2), "hex"));
  EXPECT_EQ(last.rfind("68 19 19 68 08 07 72 21 43 65 87 C2 52 02 04 ", 0), 0u) << last;
  EXPECT_EQ(last.substr(last.size() - 17, 12), "01 FD 17 02 ") << last;
  json_decref(doc);
}

TEST_F(MBusTools, TwoMetersOnOnePrimaryAddressAreACollision) {
  StartSim(R"([{"primary": 3, "id": "11111111", "manufacturer": "TVA", "baud": 9600},
               {"primary": 3, "id": "22222222", "manufacturer": "TVA", "baud": 9600}])");
  ASSERT_EQ(Cmd("MBusScanPrimary=9600,3,3,3,3,1"), 0);
  json_t* doc = WaitDone();
  EXPECT_EQ(StateInt(doc, "commandStatus"), 0);
  EXPECT_TRUE(Primaries(doc).empty());
  EXPECT_EQ(log_.Count("Collision at address 3"), 1);
  json_decref(doc);
}

TEST_F(MBusTools, SecondaryScanDescendsOnlyWhereMetersCollide) {
  StartSim(kFastMeters);
  ASSERT_EQ(Cmd("MBusScanSecondary=9600,3,0,FFFFFFFFFFFFFFFF,3,0"), 0);
  json_t* doc = WaitDone();
  EXPECT_EQ(StateInt(doc, "commandStatus"), 0);
  std::vector<std::string> found;
  size_t i;
  json_t* v;
  json_array_foreach(json_object_get(json_object_get(doc, "result"), "scanSecondary"), i, v)
      found.push_back(json_string_value(json_object_get(v, "address")));
  EXPECT_EQ(found, (std::vector<std::string>{"1234567852C10107", "1234567952C10107", "8765432152C20204"}));
  // The lone meter behind digit 8 is never narrowed down; the two behind 1 are, digit by digit.
  int underEight = 0, narrowed = 0;
  for (const auto& m : sim_->Selections()) {
    if (m[0] == '8' && m[1] != 'F') underEight++;
    if (m.compare(0, 7, "1234567") == 0 && m[7] != 'F') narrowed++;
  }
  EXPECT_EQ(underEight, 0);
  EXPECT_EQ(narrowed, 10);
  json_decref(doc);
}

TEST_F(MBusTools, StopEndsAScanAndKeepsWhatWasFound) {
  StartSim(kFastMeters);
  ASSERT_EQ(Cmd("MBusScanPrimary=9600,3,0,250,3,0"), 0);
  EXPECT_EQ(Cmd("MBusScanPrimary=9600,1,0,250,1,0"), 30);  // busy
  EXPECT_EQ(Cmd("MBusClearResult"), 30);
  // Wait until the scan has passed the meter at address 1.
  for (int i = 0; i < 2000; i++) {
    json_t* doc = Result();
    int current = static_cast<int>(json_integer_value(json_object_get(
        json_object_get(json_object_get(json_object_get(doc, "state"), "command"), "scanPrimary"), "currentAddress")));
    json_decref(doc);
    if (current >= 3) break;
    usleep(10000);
  }
  EXPECT_EQ(Cmd("MBusStop"), 0);
  json_t* doc = WaitDone();
  EXPECT_EQ(StateInt(doc, "commandStatus"), 2);
  std::vector<int> found = Primaries(doc);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], 1);
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{"2 PAUSE", "2 RUN"}));
  json_decref(doc);
}

TEST_F(MBusTools, AddressChangeAndBaudSwitchMoveTheMeter) {
  StartSim(kFastMeters);
  ASSERT_EQ(Cmd("MBusScanPrimary=9600,3,0,8,3,0"), 0);
  json_decref(WaitDone());

  ASSERT_EQ(Cmd("MBusSetPrimaryAddress=9600,3,1,20,3,1"), 0);
  json_t* doc = WaitDone();
  EXPECT_EQ(StateInt(doc, "commandStatus"), 0);
  EXPECT_EQ(sim_->MeterField(0, "primary"), 20);
  EXPECT_EQ(Primaries(doc), (std::vector<int>{5, 7}));  // the old address's result went
  ASSERT_EQ(json_array_size(Probes(doc)), 1u);
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(Probes(doc), 0), "address")), 20);
  json_decref(doc);

  // An address that already answers: nothing is sent to the meter.
  sim_->Tell("log");
  ASSERT_EQ(Cmd("MBusSetPrimaryAddress=9600,3,20,5,3,0"), 0);
  doc = WaitDone();
  EXPECT_EQ(StateInt(doc, "commandStatus"), 3);
  EXPECT_EQ(log_.Count("Got a response from new address 5"), 1);
  EXPECT_EQ(sim_->MeterField(0, "primary"), 20);
  json_t* log = sim_->Ask("log");
  size_t i;
  json_t* f;
  json_array_foreach(json_object_get(log, "frames"), i, f)
      EXPECT_EQ(std::string(json_string_value(f)).find("53 14 51"), std::string::npos);
  json_decref(log);
  json_decref(doc);

  // Baud switch of meter 5 to 4800, confirmed there and read out at the new rate.
  ASSERT_EQ(Cmd("MBusSwitchBaudrate=9600,3,5,4800,3,1"), 0);
  doc = WaitDone();
  EXPECT_EQ(StateInt(doc, "commandStatus"), 0);
  EXPECT_EQ(sim_->MeterField(1, "baud"), 4800);
  EXPECT_EQ(Primaries(doc), (std::vector<int>{7}));
  json_t* last = json_array_get(Probes(doc), json_array_size(Probes(doc)) - 1);
  EXPECT_EQ(json_integer_value(json_object_get(last, "address")), 5);
  EXPECT_EQ(json_integer_value(json_object_get(last, "baudrate")), 4800);
  EXPECT_EQ(log_.Count("Switched baud rate of device to 4800"), 1);
  json_decref(doc);
}

TEST_F(MBusTools, FailedProbeRemovesTheOldReadoutOfThatMeter) {
  StartSim(kFastMeters);
  ASSERT_EQ(Cmd("MBusProbe=9600,3,1"), 0);
  json_t* doc = WaitDone();
  EXPECT_EQ(StateInt(doc, "commandStatus"), 0);
  EXPECT_EQ(json_array_size(Probes(doc)), 1u);
  json_decref(doc);
  sim_->Tell("fault 1 badcs");
  ASSERT_EQ(Cmd("MBusProbe=9600,3,1"), 0);
  doc = WaitDone();
  EXPECT_EQ(StateInt(doc, "commandStatus"), 3);
  EXPECT_EQ(json_array_size(Probes(doc)), 0u);
  json_decref(doc);
}

TEST_F(MBusTools, RunsThatCannotUseThePortEndFailed) {
  StartSim(kFastMeters);
  // A motor that refuses the pause: the port is never opened and no resume is sent.
  refusePause = true;
  ASSERT_EQ(Cmd("MBusProbe=9600,3,1"), 0);
  json_t* doc = WaitDone();
  EXPECT_EQ(StateInt(doc, "commandStatus"), 3);
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{"2 PAUSE"}));
  json_decref(doc);
  json_t* log = sim_->Ask("log");
  EXPECT_EQ(json_array_size(json_object_get(log, "frames")), 0u);
  json_decref(log);
  // A baud rate the line cannot drive: paused, resumed, failed.
  refusePause = false;
  ASSERT_EQ(Cmd("MBusProbe=1234,1,1"), 0);
  doc = WaitDone();
  EXPECT_EQ(StateInt(doc, "commandStatus"), 3);
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{"2 PAUSE", "2 RUN"}));
  json_decref(doc);
}

TEST_F(MBusTools, RestoreRefusesStartsButNotClearAndStop) {
  restoring = 1;
  EXPECT_EQ(Cmd("MBusScanPrimary=9600,1,0,5,1,0"), 1);
  EXPECT_EQ(Cmd("MBusProbe=9600,1,1"), 1);
  EXPECT_EQ(Cmd("MBusClearResult"), 0);
  EXPECT_EQ(Cmd("MBusStop"), 0);
  EXPECT_EQ(log_.Count("Cannot start while system is restoring"), 2);
}

TEST_F(MBusTools, FullStoresOverwriteTheOldestEntry) {
  // Without the result folder every publication fails at once instead of syncing a file to disk
  // a thousand times; the store does not depend on it.
  ASSERT_EQ(rename(root_.path("/run/torvane").c_str(), root_.path("/run/torvane.away").c_str()), 0);
  mbus_context* ctx = mbus_context_get('2');
  char text[17];
  for (int i = 0; i < MBUS_SECONDARY_RESULTS + 1; i++) {
    snprintf(text, sizeof text, "%08d52810107", i);
    ASSERT_EQ(store_ScanSecondary_Result(ctx, text), 1);
  }
  EXPECT_EQ(ctx->results->scanSecondaryCount, MBUS_SECONDARY_RESULTS);
  EXPECT_STREQ(ctx->results->scanSecondary[0].address, "0000025652810107");
  // Probe entries own their frames: overwriting and clearing free them (the sanitizer checks).
  pthread_mutex_lock(&ctx->mutex);
  for (int i = 0; i < MBUS_PROBE_RESULTS + 1; i++) {
    mbus_probe_result e{};
    e.address.primary = i;
    e.baudrate = 2400;
    e.timestamp = i == 0 ? 0 : 1000 + i;
    e.telegrams = mbus_frame_new(MBUS_FRAME_TYPE_LONG);
    mbus_context_store_probe_locked(ctx, &e);
  }
  // The same meter again replaces its entry instead of adding one.
  mbus_probe_result again{};
  again.address.primary = 7;
  again.baudrate = 2400;
  again.timestamp = 5000;
  again.telegrams = mbus_frame_new(MBUS_FRAME_TYPE_LONG);
  mbus_context_store_probe_locked(ctx, &again);
  pthread_mutex_unlock(&ctx->mutex);
  EXPECT_EQ(ctx->results->probeCount, MBUS_PROBE_RESULTS);
  EXPECT_EQ(ctx->results->probe[0].address.primary, MBUS_PROBE_RESULTS);  // the oldest went
  EXPECT_EQ(ctx->results->probe[7].timestamp, 5000);
  EXPECT_EQ(clear_and_write_result(ctx, 1), 0);
  EXPECT_EQ(ctx->results->probeCount, 0);
  EXPECT_GT(log_.Count("Unable to open file"), 0);
  ASSERT_EQ(rename(root_.path("/run/torvane.away").c_str(), root_.path("/run/torvane").c_str()), 0);
}

// Each run opens the port again, where the last run left the line at its rate; a pseudo-terminal
// has no parity bit to set, which must not make the next set-up fail.
TEST_F(MBusTools, PortOpensAgainAtTheRateItWasLeftAt) {
  StartSim(kFastMeters);
  for (int run = 0; run < 2; run++) {
    mbus_handle* h = mbus_context_serial("/dev/ttymxc1");
    ASSERT_EQ(mbus_connect(h), 0) << run << " " << mbus_error_str();
    EXPECT_EQ(set_baudrate(h, 2400, 1), 1);
    mbus_context_free(h);
  }
}

TEST_F(MBusTools, ScanHonoursAbortCheckAndPositionLimits) {
  StartSim(kFastMeters);
  mbus_handle* h = mbus_context_serial("/dev/ttymxc1");
  ASSERT_EQ(mbus_connect(h), 0);
  ASSERT_EQ(set_baudrate(h, 9600, 3), 1);
  mbus_context_set_option(h, MBUS_OPTION_MAX_SEARCH_RETRY, 0);
  sim_->Tell("log");
  mbus_register_abort_check(h, [](mbus_handle*) { return 1; });
  uint8_t abort = 0;
  EXPECT_EQ(mbus_scan_2nd_address_range_internal(h, 0, "FFFFFFFFFFFFFFFF", &abort), 0);
  EXPECT_EQ(abort, 1);
  mbus_register_abort_check(h, nullptr);
  EXPECT_EQ(mbus_scan_2nd_address_range(h, 16, "FFFFFFFFFFFFFFFF"), 0);
  EXPECT_EQ(mbus_scan_2nd_address_range(h, -1, "FFFFFFFFFFFFFFFF"), 0);
  EXPECT_EQ(mbus_scan_2nd_address_range(h, 0, "FFFFFFFFFFFFFFF"), -1);
  EXPECT_TRUE(sim_->Selections().empty());
  // A mask without wildcards probes only itself.
  EXPECT_EQ(mbus_scan_2nd_address_range(h, 0, "8765432152C20204"), 0);
  EXPECT_EQ(sim_->Selections(), (std::vector<std::string>{"8765432152C20204"}));
  mbus_context_free(h);
}

}  // namespace
