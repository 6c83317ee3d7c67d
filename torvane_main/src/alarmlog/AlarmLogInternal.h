// What the parts of the alarm-log module share among themselves (and with their tests).
#pragma once

// Calls the note-changed callback, when one is set, with 1.
void alarmlog_NotifyNoteChanged();
// The socket thread's entry; its argument goes to Thread_ReportStarted.
void* alarmlogCGI_ThreadEntry(void* arg);
// While paused the update thread takes nothing from the ring (tests fill it first).
void alarmlogUpdate_SetPaused(bool paused);
// Largest page of the socket side (tests make it small to see paging).
void alarmlogCGI_SetMaxPageSize(int size);
