/*
 * Compiles device-type definition texts through TestDef and checks the resulting GFBI_DevDef:
 * serial settings, value tables with their display formats, telegram sizes, and the bytes a device
 * instance builds and decodes. The realistic pump definition drives a full exchange: a device is
 * created from the definition, each telegram makes its question, a canned answer is interpreted,
 * and the decoded values are read back from the device's arrays. The minimal and telegram builders
 * assemble small texts that differ from a valid definition in a chosen place. Refused cases also
 * check the compiler's message text, and accepted cases probe the limits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GfbiChecksum.h"
#include "GfbiDevDef.h"
#include "GfbiScheduler.h"
#include "GfbiTelegram.h"
#include "GfbiTest.h"
#include "Scope.h"
#include "ShowResDefFormat.h"
#include "StringRes.h"

namespace {

// A pump on Modbus RTU with a second telegram in a framing of its own: every element of the
// language appears once.
const char* pumpDef = R"(
DEVICETYPE Pump
NAMED "Circulation pump" TYPEID 4711
IS
PARAMETER
  SetSpeed : "Speed setting" [ "%" ] DEC1 | (sv) "Varvtal" ;
  Mode : "Mode" [ "Off, On, Alarm=9, Reset" ] ENUM ;
PUBLIC
  Speed : "Speed" [ "rpm" ] INT ;
  Flow : "Flow" [ "m3/h" ] ;
  Temp : "Temperature" ;
  Code : "Code" HEX8 ;
  Power : "Power" SCIENTIFIC ;
  Level : "Level" [ "m" ] DEC5 ;
PRIVATE
  Raw ;
BAUDRATE 9600 ;
DATABITS 7 ;
PARITY EVEN ;
STOPPBITS 2 ;
CHRGAPTIMEOUT 5 ;
CHECKSUM MODBUS SWAPPED ;
TELEGRAM ReadRegs NAMED "Read registers" | (sv) "Las" IS
  QUESTION
    BYTE[0] := 1 ;
    DATA[1] := HEX(03) ;
    RWORD[2] := 0 ;
    DATA[4] := RWORD(2) ;
  ANSWER SIZE 9
    DATA[0] = HEX(01) ;
    DATA[1] = BYTE(3) ;
    Speed := RWORD[3] ;
    DATA[5] -> RWORD( Raw := DATA ; Flow := DATA / 10 ; ) ;
    Temp := Raw + RECEIVEDANSWERSIZE ;
  TIMEOUT 500
END ;
TELEGRAM WriteSpeed NAMED "Write speed" IS
  CHECKSUM SUM8 ;
  QUESTION
    DATA[0] := HEX(7E) ;
    DATA[1] <- WORD( DATA := SetSpeed * 10 ; ) ;
    IF Mode > 0 THEN BYTE[3] := Mode ; ENDIF;
  ANSWER SIZE 2 TO 6
    DATA[0] = HEX(7E) ;
    Code := RECEIVEDANSWERSIZE ;
  TIMEOUT 0
END ;
END ;
)";

// Renders a value with the display format compiled for it, as the user would see it.
std::string fmt(const PublicValuesDef* v, double value) {
  char text[128];
  ShowResDef_FormatValue(v->Format, text, sizeof text, value);
  return text;
}

// Hex dump of n bytes, two upper-case digits each, separated by single spaces.
std::string bytes(const uint8_t* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

TEST(GfbiDevDef, RealisticDefinitionCompilesAndExchanges) {
  TestDef t;
  GFBI_DevDef* def = t.compile(pumpDef);
  ASSERT_NE(def, nullptr) << t.messages();
  EXPECT_STREQ(def->TypeId, "4711");
  // The name in language "def" is the NAMED text with the type id joined after a comma.
  EXPECT_STREQ(StringRes_GetString(def->ValueTable->Name, "def"), "Circulation pump, 4711");
  EXPECT_EQ(def->ValueTable->ParameterCount, 2);
  EXPECT_EQ(def->ValueTable->PublicCount, 6);
  EXPECT_EQ(def->ValueTable->PrivateCount, 1);
  EXPECT_EQ(def->BaudRate, 9600);
  EXPECT_EQ(def->DataBits, 7);
  // EVEN compiles to 2; the default, no parity, is 0.
  EXPECT_EQ(def->Parity, 2);
  EXPECT_EQ(def->StopBits, 2);
  // CHRGAPTIMEOUT is stored times ten, so 5 becomes 50.
  EXPECT_EQ(def->Chr10bitsGapTimeout, 50);
  EXPECT_EQ(def->TelegramCount, 2);

  // Display formats, alternative names and the ENUM list; the unit follows the number as written.
  PublicValuesDef** v = def->ValueTable->Values;
  // DEC1 keeps one decimal, and the unit text follows directly: 12.34 gives 12.3%.
  EXPECT_EQ(fmt(v[0], 12.34), "12.3%");
  EXPECT_STREQ(StringRes_GetString(v[0]->Name, "sv"), "Varvtal");
  // The ENUM list counts from 0 and continues after an explicit value: Off 0, On 1, Alarm 9, Reset
  // 10.
  EXPECT_EQ(fmt(v[1], 0), "Off");
  EXPECT_EQ(fmt(v[1], 1), "On");
  EXPECT_EQ(fmt(v[1], 9), "Alarm");
  EXPECT_EQ(fmt(v[1], 10), "Reset");
  // INT rounds, so 99.6 gives 100.
  EXPECT_EQ(fmt(v[2], 99.6), "100rpm");
  // Without a format a value gets six decimals; v[3] is Flow, and v[4] is Temp, which has no unit.
  EXPECT_EQ(fmt(v[3], 1.5), "1.500000m3/h");
  EXPECT_EQ(fmt(v[4], 1.5), "1.500000");
  // v[5] is Code, where HEX8 pads to eight hex digits.
  EXPECT_EQ(fmt(v[5], 255), "000000FF");
  // v[7] is Level, where DEC5 keeps five decimals, so 1.234567 gives 1.23457.
  EXPECT_EQ(fmt(v[7], 1.234567), "1.23457m");

  GFBI_Telegram* read = def->Telegrams;
  GFBI_Telegram* write = read->Next;
  // Six question bytes plus a two-byte checksum give 8; the answer buffer takes the SIZE 9.
  EXPECT_EQ(read->QSize, 8);
  EXPECT_EQ(read->ABufSize, 9);
  EXPECT_EQ(read->Timeout, 500);
  EXPECT_EQ(write->QSize, 5);  // BYTE at 3 inside the IF, plus SUM8
  EXPECT_EQ(write->AMinSize, 2);
  EXPECT_EQ(write->AMaxSize, 6);

  GFBI_Device* d = GFBI_Device_Create(def);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Status, 3);
  // A device's message timeouts start from its telegrams' TIMEOUT values.
  EXPECT_EQ(d->MsgTimeouts[0], 500);
  GFBI_TelegramInst* ri = d->Telegrams[0];
  ASSERT_EQ(GFBI_Telegram_MakeQuestion(ri, t.env), 1);
  EXPECT_EQ(GFBI_Telegram_GetQuestionLength(ri), 8);
  // 01 and 03 come from BYTE[0] and DATA[1], 00 00 from RWORD[2] := 0, and 00 02 from DATA[4] :=
  // RWORD(2); the last two bytes are the checksum.
  EXPECT_EQ(bytes(ri->QBuffer, 8), "01 03 00 00 00 02 C4 0B");

  const uint8_t answer[] = {0x01, 0x03, 0x04, 0x00, 0x64, 0x01, 0xF4, 0, 0};
  memcpy(ri->ABuffer, answer, sizeof answer);
  ri->ReceivedAnswerSize = 9;
  ASSERT_EQ(GFBI_Telegram_Interpret(ri, t.env), 1);
  // RWORD reads high byte first: 0x0064 = 100 for Speed and 0x01F4 = 500 for Raw. Then Flow = 500
  // / 10 = 50, and Temp = Raw + RECEIVEDANSWERSIZE = 500 + 9 = 509.
  EXPECT_EQ(d->Publics[0], 100);
  EXPECT_EQ(d->Privates[0], 500);
  EXPECT_EQ(d->Publics[1], 50);
  EXPECT_EQ(d->Publics[2], 509);
  ri->ABuffer[0] = 0x02;  // a wrong address stops the answer code: bad format
  EXPECT_EQ(GFBI_Telegram_Interpret(ri, t.env), 0);

  // The second telegram writes as far as its code reaches this time; the checksum follows.
  GFBI_TelegramInst* wi = d->Telegrams[1];
  // SetSpeed 12.5 * 10 = 125 = 0x7D, which WORD writes low byte first as 7D 00. Mode is 0, so the
  // IF adds nothing and SUM8 follows at byte 3: 0x7E + 0x7D + 0x00 = 0xFB.
  d->Parameters[0] = 12.5;
  ASSERT_EQ(GFBI_Telegram_MakeQuestion(wi, t.env), 1);
  EXPECT_EQ(GFBI_Telegram_GetQuestionLength(wi), 4);
  EXPECT_EQ(bytes(wi->QBuffer, 4), "7E 7D 00 FB");
  // With Mode 9 the IF writes 09 at byte 3; the sum 0x7E + 0x7D + 0x09 = 0x104 keeps its low byte
  // 04 at byte 4.
  d->Parameters[1] = 9;
  ASSERT_EQ(GFBI_Telegram_MakeQuestion(wi, t.env), 1);
  EXPECT_EQ(bytes(wi->QBuffer, 5), "7E 7D 00 09 04");

  // The instance count follows the living devices.
  GFBI_Device* d2 = GFBI_Device_Create(def);
  GFBI_Device* d3 = GFBI_Device_Create(def);
  // DeviceCount counts the three devices created from this definition; each Destroy lowers it and
  // nulls the caller's pointer.
  EXPECT_EQ(def->DeviceCount, 3);
  EXPECT_EQ(GFBI_Device_Destroy(&d2), 1);
  EXPECT_EQ(d2, nullptr);
  EXPECT_EQ(def->DeviceCount, 2);
  GFBI_Device_Destroy(&d3);
  GFBI_Device_Destroy(&d);
  EXPECT_EQ(def->DeviceCount, 0);
}

// A minimal definition with the given pieces in place.
std::string minimal(const std::string& named, const std::string& lines, const std::string& telegrams = "",
                    const std::string& values = "PARAMETER PUBLIC PRIVATE") {
  // Wraps the given settings and telegrams in a definition with BAUDRATE 9600 and, by default,
  // empty value sections, so each case changes only what it passes in.
  return "DEVICETYPE D NAMED \"" + named + "\" IS " + values + " BAUDRATE 9600 ; " + lines + " " + telegrams +
         " END ;";
}

// One telegram named T with the given question, answer and TIMEOUT.
std::string telegram(const std::string& question, const std::string& answer, const std::string& timeout = "100") {
  return "TELEGRAM T NAMED \"t\" IS QUESTION " + question + " ANSWER " + answer + " TIMEOUT " + timeout + " END ;";
}

TEST(GfbiDevDef, EmptyDefinitionAndDefaults) {
  TestDef t;
  GFBI_DevDef* def = t.compile(minimal("x", "CHECKSUM NONE ;"));
  ASSERT_NE(def, nullptr) << t.messages();
  EXPECT_EQ(def->ValueTable->ParameterCount + def->ValueTable->PublicCount + def->ValueTable->PrivateCount, 0);
  // Without CHRGAPTIMEOUT the gap is 40; the other defaults are 8 data bits, one stop bit and no
  // parity.
  EXPECT_EQ(def->Chr10bitsGapTimeout, 40);
  EXPECT_EQ(def->DataBits, 8);
  EXPECT_EQ(def->StopBits, 1);
  EXPECT_EQ(def->Parity, 0);
  // CHECKSUM NONE adds no checksum bytes.
  EXPECT_EQ(Checksum_GetLength(def->Checksum), 0);
  GFBI_Device* d = GFBI_Device_Create(def);
  ASSERT_NE(d, nullptr);
  // A definition without telegrams leaves the device's telegram list null.
  EXPECT_EQ(d->Telegrams, nullptr);
  GFBI_Device_Destroy(&d);
}

TEST(GfbiDevDef, LongNameWithAndWithoutTypeId) {
  std::string name63(63, 'N');
  // The 'x' at index 31 marks the cut: the type id keeps the first 31 characters and stops before
  // it.
  name63[31] = 'x';
  TestDef a;
  ASSERT_NE(a.compile(minimal(name63, "CHECKSUM SUM8 ;")), nullptr) << a.messages();
  EXPECT_EQ(std::string(a.def->TypeId), name63.substr(0, 31));
  TestDef b;
  std::string text = minimal(name63, "CHECKSUM SUM8 ;");
  text.replace(text.find(" IS "), 4, " TYPEID 7 IS ");
  // The same long name, once a TYPEID is given, is refused.
  EXPECT_EQ(b.compile(text), nullptr);
}

// One definition that must fail to compile, and the text its messages must contain.
struct Refusal {
  const char* Name;
  std::string Text;
  const char* Message;  // null: refused, message not checked
};

TEST(GfbiDevDef, BrokenDefinitionsAreRefusedWithTheirMessage) {
  const std::string ok = telegram("BYTE[0] := 1 ;", "SIZE 4 DATA[0] = HEX(01) ;");
  // The cases cover values outside their ranges (gap 4 to 64, answer sizes, a timeout above 60000,
  // a question index of 32768) and a telegram before any CHECKSUM. They also cover an answer
  // WORD[3] that reads bytes 3 and 4 of a 4-byte buffer, wrong arrows or words in a section, an
  // empty ENUM list, an option a checksum type rejects, and a scheduler naming unknown items.
  const Refusal cases[] = {
      {"not a devicetype", "DEVICE X", "Syntax Error: Expected 'DEVICETYPE'."},
      {"negative baud", "DEVICETYPE D NAMED \"x\" IS PARAMETER PUBLIC PRIVATE BAUDRATE -1 ; CHECKSUM SUM8 ; END ;",
       "Expected a valid baudrate!"},
      {"gap 3", minimal("x", "CHRGAPTIMEOUT 3 ; CHECKSUM SUM8 ;"), "Expected a value between 4 and 64!"},
      {"gap 65", minimal("x", "CHRGAPTIMEOUT 65 ; CHECKSUM SUM8 ;"), "Expected a value between 4 and 64!"},
      {"data bits", minimal("x", "DATABITS 9 ; CHECKSUM SUM8 ;"), "Expected 7 or 8!"},
      {"parity", minimal("x", "PARITY MARK ; CHECKSUM SUM8 ;"), "Expected ODD, EVEN or NONE!"},
      {"stop bits", minimal("x", "STOPBITS 3 ; CHECKSUM SUM8 ;"), "Expected 1 or 2!"},
      {"missing checksum", minimal("x", "", ok), "Found 'TELEGRAM'"},
      {"size 5 to 4", minimal("x", "CHECKSUM SUM8 ;", telegram("BYTE[0] := 1 ;", "SIZE 5 TO 4 DATA[0] = HEX(01) ;")),
       "Illegal Size!"},
      {"size 0 to 10", minimal("x", "CHECKSUM SUM8 ;", telegram("BYTE[0] := 1 ;", "SIZE 0 TO 10 DATA[0] = HEX(01) ;")),
       "Illegal Size!"},
      {"size 4097", minimal("x", "CHECKSUM SUM8 ;", telegram("BYTE[0] := 1 ;", "SIZE 4097 DATA[0] = HEX(01) ;")),
       "Illegal Size!"},
      {"timeout", minimal("x", "CHECKSUM SUM8 ;", telegram("BYTE[0] := 1 ;", "DATA[0] = HEX(01) ;", "60001")),
       "Illegal timeout!"},
      {"index", minimal("x", "CHECKSUM SUM8 ;", telegram("BYTE[32768] := 1 ;", "DATA[0] = HEX(01) ;")),
       "Index out of range!"},
      {"answer outside",
       minimal("x", "CHECKSUM SUM8 ;", telegram("BYTE[0] := 1 ;", "SIZE 4 Code := WORD[3] ;"), "PARAMETER PUBLIC Code : \"c\" ; PRIVATE"),
       "ERROR: ANSWER Code access memory outside defined buffer size!"},
      {"empty question", minimal("x", "CHECKSUM SUM8 ;", telegram("", "DATA[0] = HEX(01) ;")), "Expected statements"},
      {"question arrow", minimal("x", "CHECKSUM SUM8 ;", telegram("DATA[0] = BYTE(1) ;", "DATA[0] = HEX(01) ;")),
       "Expected := or <-"},
      {"answer arrow", minimal("x", "CHECKSUM SUM8 ;", telegram("BYTE[0] := 1 ;", "DATA[0] := BYTE(1) ;")),
       "Expected = or ->"},
      {"type word", minimal("x", "CHECKSUM SUM8 ;", telegram("DATA[0] := LONG(1) ;", "DATA[0] = HEX(01) ;")),
       "Expected a data type identifier!"},
      {"parameter assigned",
       minimal("x", "CHECKSUM SUM8 ;", telegram("BYTE[0] := 1 ;", "P := 1 ;"), "PARAMETER P : \"p\" ; PUBLIC PRIVATE"),
       "Expected statements"},
      {"empty enum", minimal("x", "CHECKSUM SUM8 ;", "", "PARAMETER P : \"p\" [ \"\" ] ENUM ; PUBLIC PRIVATE"),
       "Expected a list of enumerated values before ENUM!"},
      {"crc8 swapped", minimal("x", "CHECKSUM CRC8 SWAPPED ;"), "Option invalid for this type!"},
      {"scheduler word",
       minimal("x", "CHECKSUM SUM8 ;", ok + " SCHEDULER BEGIN IF T.BOGUS THEN TRANSMIT(T); ENDIF; END ;"),
       "Expected Telegram value identifier!"},
      {"scheduler unknown telegram", minimal("x", "CHECKSUM SUM8 ;", ok + " SCHEDULER BEGIN TRANSMIT(U); END ;"),
       nullptr},
  };
  for (const Refusal& c : cases) {
    TestDef t;
    // A fresh TestDef per case keeps one case's messages out of the next.
    EXPECT_EQ(t.compile(c.Text), nullptr) << c.Name;
    if (c.Message) {
      EXPECT_NE(t.messages().find(c.Message), std::string::npos) << c.Name << ": " << t.messages();
    }
  }
}

TEST(GfbiDevDef, AcceptedLimits) {
  const struct {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"baud 0", "DEVICETYPE D NAMED \"x\" IS PARAMETER PUBLIC PRIVATE BAUDRATE 0 ; CHECKSUM SUM8 ; END ;"},
      {"gap 4", minimal("x", "CHRGAPTIMEOUT 4 ; CHECKSUM SUM8 ;")},
      {"timeout 0", minimal("x", "CHECKSUM SUM8 ;", telegram("BYTE[0] := 1 ;", "DATA[0] = HEX(01) ;", "0"))},
      {"answer word at end",
       minimal("x", "CHECKSUM SUM8 ;", telegram("BYTE[0] := 1 ;", "SIZE 4 Code := WORD[2] ;"), "PARAMETER PUBLIC Code : \"c\" ; PRIVATE")},
      {"enum ending at -1", minimal("x", "CHECKSUM SUM8 ;", "", "PARAMETER P : \"p\" [ \"Low=-3, Mid, High\" ] ENUM ; PUBLIC PRIVATE")},
      {"sum16 swapped", minimal("x", "CHECKSUM SUM16 SWAPPED ;")},
  };
  for (const auto& c : cases) {
    TestDef t;
    // Each case sits on a limit that must still compile: for example, WORD[2] in a 4-byte answer
    // ends exactly at byte 3.
    EXPECT_NE(t.compile(c.Text), nullptr) << c.Name << ": " << t.messages();
  }
  TestDef t;
  ASSERT_NE(t.compile(minimal("x", "CHRGAPTIMEOUT 4 ; CHECKSUM SUM8 ;")), nullptr);
  // Gap 4, the lowest accepted value, is stored as 40.
  EXPECT_EQ(t.def->Chr10bitsGapTimeout, 40);
}

}  // namespace
