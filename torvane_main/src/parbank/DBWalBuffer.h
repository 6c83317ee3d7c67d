#pragma once
// A file layer for SQLite that gathers the appends to a write-ahead log and hands them to the
// system as one write. SQLite writes each frame of a commit in two writes (its header, then its
// page); a connection that commits a hundred pages or more every second pays two hundred system
// calls for what is one contiguous run. Here the appends wait in a buffer until something needs
// them in the file: a sync, a read, a write elsewhere, the size, a truncation, a lock or barrier
// of the shared index (before SQLite makes new frames visible to readers), a file control or the
// close. Nothing else changes: the database and its log are the same files, readable with the
// standard layer, and a commit is durable when SQLite's sync returns, as before. Other files
// (the database itself, its journal) go straight through.

// The layer's name for sqlite3_open_v2; registered on first use, null when that failed (the caller
// then opens with the default layer).
const char* DBWalBuffer_VfsName();

// Appends the buffer took in and system writes it made, since the start (for tests and benches).
struct DBWalBufferStats {
  long long Appends;
  long long Writes;
};
DBWalBufferStats DBWalBuffer_Stats();
