#include <gtest/gtest.h>

#include <cstring>

#include "ParBank.h"
#include "ResourcesConnect.h"
#include "TestRoot.h"

// Every type has its fixed number from the first day, built or not: backups, maintenance
// requests and peers address types by number.
TEST(StartList, EveryTypeKeepsItsNumber) {
  static const char* const kKeywords[] = {
      "FILERES",       "SYSTEM",         "CHANNEL",      "LOGVALUE",        "USER",         "ALARM",
      "MAILHOST",      "RECIPIENT",      "ALARMGROUP",   "CURVE",           "TIMESCHEDULE", "LOGVIEW",
      "LOGVIEWRCPT",   "LOGVIEWRES",     "SCHEDULERULE", "CALENDARRES",     "CALENDARDATE", "OBJECTTYPEDEF",
      "COMMOTOR",      "DEVTYPEDEF",     "MODBUSTCP",    "IOUNIT",          "SHOWRESDEF",   "SENSORTYPEDEF",
      "IOCHANNEL",     "CONNECTION",     "EXTDEVMAIL",   "SHAREREF",        "SHARETEMPLATE", "SHAREACCEPT",
      "SUBSCRIPTION",  "SHARE",          "MODBUSMAP",    "MODBUSMAPOBJ",    "MODBUSSLAVE",  "SUMMARY",
      "SUMMARYROW",    "OVERVIEW",       "OVERVIEWOBJECT", "REFRES",        "PORTAL",       "SUPPORT",
      "SDCARDRES",     "OPPANEL",        "REGISTRY",     "MODBUSREGDEF",    "COMPANION",    "COMPANIONSERVER",
      "COMPANIONCLIENT", "SMHIFORECAST", "HOLIDAY",      "EXPMODPACKET",    "EXPMODUPGRADE", "APPLICATION"};
  TestRoot root;
  const ParBankRegisterFn* list = Resources_GetStartList();
  // Entry 0 only checks the language-string table; the others register one type each.
  for (int i = 1; list[i]; i++) ASSERT_EQ(list[i](), i - 1) << "start-list entry " << i;
  ASSERT_EQ(ParBank_GetResourceTypeCount(), 54);
  for (int type = 0; type < 54; type++) {
    const char* keyword = static_cast<const char*>(ParBank_GetInfo(type, 0));
    ASSERT_NE(keyword, nullptr) << type;
    // SDCARDRES answers its keyword question with an empty text.
    if (type != 42) {
      EXPECT_STREQ(keyword, kKeywords[type]) << type;
    }
  }
}
