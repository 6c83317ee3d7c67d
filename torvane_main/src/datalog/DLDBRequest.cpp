// A read request's record: its defaults and its ids.
#include <cstring>

#include "DLDBHandler.h"

// Clears every per-id slot and sets the defaults: ascending order, JSON rows, epoch times, no row
// limit (-1), trimmed decimals (-1), and all ids answered together (current_id -1).
void DLDBHandler_InitGetLogs(GetLogsRequest* r, int first_id, int start, int end) {
  if (!r) return;
  for (int i = 0; i < DLDB_MAX_IDS; i++) {
    r->ids[i] = 0;
    r->statement[i] = nullptr;
    r->exhausted[i] = 0;
    r->block[i] = 0;
    r->aggregated[i] = 0;
    r->window[i] = {};
  }
  r->id_count = 0;
  if (first_id != 0) {
    r->ids[0] = static_cast<uint32_t>(first_id);
    r->id_count = 1;
  }
  r->start_epoch = start;
  r->end_epoch = end;
  r->num_decimals = -1;
  r->max_num_rows = -1;
  r->ascending = 1;
  r->epoch_time = 1;
  r->json = 1;
  r->separator = ';';
  r->handle = nullptr;
  r->current_id = -1;
  r->from = r->to = r->last = r->rows_emitted = r->last_rendered = 0;
  memset(r->base_from, 0, sizeof r->base_from);
  memset(r->valid_from, 0, sizeof r->valid_from);
  memset(r->column, 0, sizeof r->column);
  memset(r->db_nr, 0, sizeof r->db_nr);
}

// The id goes into the first slot holding 0, so 0 marks a free slot and cannot be stored as an id.
// Duplicates are accepted, and the result is -1 when every slot is taken.
int DLDBHandler_AddGetLogsId(GetLogsRequest* r, int id) {
  if (!r) return -1;
  for (int i = 0; i < DLDB_MAX_IDS; i++) {
    if (r->ids[i] != 0) continue;
    r->ids[i] = static_cast<uint32_t>(id);
    r->id_count++;
    return 0;
  }
  return -1;
}

