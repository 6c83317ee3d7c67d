// Reading the texts of summary pages ahead (see OpMenuBatch.h). When the build comes to a summary
// whose rows it has not read ahead, it reads those of that summary and of the summaries after it
// that the main menu shows (in index order) while their rows fit one request (OPMENU_BATCH_ROWS): the
// summaries' names, the rows' own texts, and the names, units and display formats of what the rows
// and their attachments show. The main menu takes its pages in about that order; a page built out
// of order starts a group of its own, and what a group read for a page built later is still held
// when that page comes. The builders then find their texts held and ask the bank nothing.
#include <unordered_set>
#include <vector>

#include "Application.h"
#include "ChannelDeps.h"
#include "OpMenuBatch.h"
#include "OpMenuRes.h"
#include "ReferenceResource.h"
#include "Summary.h"
#include "SummaryRow.h"

namespace opmenures {

namespace {
constexpr int OBJ_CHANNEL = 1;
constexpr int OBJ_IOCHANNEL = 7;
constexpr int OBJ_SUMMARYROW = 8;
constexpr int PROP_VALUE_LINE = 105;
constexpr int PROP_IGNORED = 111;
constexpr const char* kGroupMark = "SUMMARYROWS";
// What a build holds at most before a new group at the top drops the lot (a group itself is far
// smaller: its rows' texts are each small enough for a read of their own).
constexpr size_t kHeldBytes = 1 << 20;

// Build thread only: the pages being built inside each other (a link opens its target's rows
// within the linking page's); only the outermost may drop what is held.
int readAheadDepth = 0;

struct RowRef {
  int Index, ResType, ResIndex;
};

struct ReadAhead {
  std::vector<int> Summaries, Rows, Channels, IOChannels, Formats, Alarms, AlarmGroups, Curves, Schedules, RefRes;

  void format(int parentType, int index) {
    int def = ShowResDef_FindByParent(parentType, index);
    if (def > 0) Formats.push_back(def);
  }
  // What a row (or a value line attached to it) of this kind shows.
  void shown(int type, int index) {
    switch (type) {
      case 1:
      case 2:
        Channels.push_back(index);
        format(OBJ_CHANNEL, index);
        break;
      case 7:
        IOChannels.push_back(index);
        format(OBJ_IOCHANNEL, index);
        break;
      case 3: Alarms.push_back(index); break;
      case 4: Curves.push_back(index); break;
      case 5: Schedules.push_back(index); break;
      case 6: AlarmGroups.push_back(index); break;
      case 20: Summaries.push_back(index); break;
      default: break;
    }
  }
  // The fields are those the builders read of each kind.
  void read() const {
    static const char* const name[] = {"Name"};
    static const char* const rowTexts[] = {"Hint", "PropString"};
    static const char* const nameUnit[] = {"Name", "Unit"};
    static const char* const alarm[] = {"ChnAlrmName"};
    static const char* const curve[] = {"Name", "XLabel", "YLabel"};
    static const char* const prop[] = {"PropString"};
    opMenu_BatchRead("SUMMARY", Summaries, name, 1);
    opMenu_BatchRead("SUMMARYROW", Rows, rowTexts, 2);
    opMenu_BatchRead("CHANNEL", Channels, nameUnit, 2);
    opMenu_BatchRead("IOCHANNEL", IOChannels, nameUnit, 2);
    opMenu_BatchRead("SHOWRESDEF", Formats, opMenuRes_ShowResDefFields, 6);
    opMenu_BatchRead("ALARM", Alarms, alarm, 1);
    opMenu_BatchRead("ALARMGROUP", AlarmGroups, name, 1);
    opMenu_BatchRead("CURVE", Curves, curve, 3);
    opMenu_BatchRead("TIMESCHEDULE", Schedules, name, 1);
    opMenu_BatchRead("REFRES", RefRes, prop, 1);
  }
};
}  // namespace

void opMenuRes_ReadAheadFrom(int summary) {
  if (summary < 1 || summary > SUMMARY_MAX || opMenu_BatchMarked(kGroupMark, summary)) return;
  if (readAheadDepth == 0 && opMenu_BatchBytes() > kHeldBytes) opMenu_BatchClear();
  static Summary table[SUMMARY_MAX + 1];  // build thread only; too large for its stack
  Summary_CopyTable(table);
  std::vector<std::vector<RowRef>> rowsOf(SUMMARY_MAX + 1);
  for (int i = 1; i <= SUMMARYROW_MAX; i++) {
    SummaryRow r{};
    if (SummaryRow_CopyRow(i, &r) && r.ParentSum >= 1 && r.ParentSum <= SUMMARY_MAX)
      rowsOf[static_cast<size_t>(r.ParentSum)].push_back({i, r.ResType, r.ResIndex});
  }
  ReadAhead ahead;
  std::unordered_set<int> rows;
  for (int s = summary; s <= SUMMARY_MAX; s++) {
    const Summary& t = table[s];
    const std::vector<RowRef>& own = rowsOf[static_cast<size_t>(s)];
    if (s != summary) {
      if (t.StructID != SUMMARY_STRUCT_ID || t.ParentSum != 0 || t.Visible == 0 || opMenu_BatchMarked(kGroupMark, s))
        continue;
      // The group ends where the next page's rows would not fit in one request with it.
      if (rows.size() + own.size() > OPMENU_BATCH_ROWS) break;
    }
    opMenu_BatchMark(kGroupMark, s);
    ahead.Summaries.push_back(s);
    for (const RowRef& r : own) {
      ahead.Rows.push_back(r.Index);
      rows.insert(r.Index);
      ahead.shown(r.ResType, r.ResIndex);
    }
  }
  // The reference resources the rows carry, and what their value lines show.
  for (int i = 1; i <= REFRES_MAX; i++) {
    ReferenceResource r{};
    if (!ReferenceResource_CopyRow(i, &r) || r.ParentType != OBJ_SUMMARYROW || rows.count(r.ParentIndex) == 0 ||
        r.PropType == PROP_IGNORED)
      continue;
    ahead.RefRes.push_back(i);
    if (r.PropType == PROP_VALUE_LINE && (r.ResType == 1 || r.ResType == 2 || r.ResType == 7))
      ahead.shown(r.ResType, r.ResIndex);
  }
  ahead.read();
}

void opMenuRes_ReadAheadApplications() {
  std::vector<int> apps;
  const int last = Application_GetLastIndex();
  for (int i = 2; i <= last; i++)
    if (Summary_AppHasVisible(i) == 1) apps.push_back(i);
  static const char* const name[] = {"Name"};
  opMenu_BatchRead("APPLICATION", apps, name, 1);
}

OpMenuResReadAheadDepth::OpMenuResReadAheadDepth() { readAheadDepth++; }
OpMenuResReadAheadDepth::~OpMenuResReadAheadDepth() { readAheadDepth--; }

}  // namespace opmenures
