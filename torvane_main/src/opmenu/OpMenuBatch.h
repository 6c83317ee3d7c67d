// Texts the build thread reads ahead in batches.
//
// A tree shows a few texts of each of its rows (a summary row's hint and property text, a
// channel's name and unit, its display format, ...). Asked one row at a time, each of them would be
// a request the application motor answers; thousands of rows would hold the motor for seconds.
// The builders therefore read the texts of the rows they are about to show ahead, many rows to a
// request, and opMenu_GetDbStrings takes a row's texts from here when they are held. What is not
// held (a row the batch left out, a row that is gone, a field not read ahead) is read alone, as it
// always was, with the same result and the same messages.
//
// Build thread only. The texts are dropped at the start and at the end of each build, and by the
// builders when they hold more than they should.
#pragma once

#include <cstddef>
#include <vector>

// The most rows one batched request asks for.
constexpr int OPMENU_BATCH_ROWS = 64;

// Reads the fields of the rows indexes of keyword ahead, in requests of at most OPMENU_BATCH_ROWS
// rows (a reply too large for the answer buffer is asked for again in halves), each request paced.
// Rows held with every one of these fields already are not asked for again. 0, or -1 when a read
// failed (the rows it left out are then read alone when they are asked for).
int opMenu_BatchRead(const char* keyword, const std::vector<int>& indexes, const char* const* fields, int count);
// The texts of fields of the row when all of them are held: allocated copies into texts (texts
// there before are freed) and true; otherwise false, and texts are left as they were.
bool opMenu_BatchTake(const char* keyword, int index, const char* const* fields, char** texts, int count);
// Marks the builders set on what they have read ahead: true when (what, index) was not marked yet
// (it is now).
bool opMenu_BatchMark(const char* what, int index);
bool opMenu_BatchMarked(const char* what, int index);
// The bytes of the texts held.
size_t opMenu_BatchBytes();
// Drops every text and every mark.
void opMenu_BatchClear();

// Clears at its start and at its end: one build.
struct OpMenuBatchBuild {
  OpMenuBatchBuild() { opMenu_BatchClear(); }
  ~OpMenuBatchBuild() { opMenu_BatchClear(); }
  OpMenuBatchBuild(const OpMenuBatchBuild&) = delete;
  OpMenuBatchBuild& operator=(const OpMenuBatchBuild&) = delete;
};
