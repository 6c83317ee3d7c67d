// The five M-Bus tools a run executes once it holds the port: primary scan, secondary scan,
// probe (reading one meter), baud-rate switch and primary-address change. Each returns the run
// result: 0 done, 2 stopped on request, 3 failed.
//
// The tools take the context mutex only to read the stop request, to update progress and to
// store or remove results, never during bus traffic.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "TimeUtil.h"
#include "WatchDog.h"
#include "mbus_context.h"

namespace {

struct mbus_scan_userdata {
  mbus_context* ctx;
  WatchDogEntry* wd;
  int32_t status;
};

// Sends two frames in order and gives 1 only if both sends succeed; the first goes to the
// network-layer address, the second to the no-reply broadcast address when broadcast is set and
// otherwise to the network-layer address again. A failed first send skips the second. No reply is
// read here.
int send_snd_nke(mbus_handle* handle, bool broadcast) {
  if (mbus_send_ping_frame(handle, MBUS_ADDRESS_NETWORK_LAYER, 1) != 0) return 0;
  return mbus_send_ping_frame(handle, broadcast ? MBUS_ADDRESS_BROADCAST_NOREPLY : MBUS_ADDRESS_NETWORK_LAYER, 1) ==
         0;
}

// Gives the last mbus_recv_frame result, or -1 if a ping could not be sent. Only a timeout leads
// to another attempt, so with max_search_retry 2 an address that stays silent gets three pings
// before the timeout result is returned.
int ping_primary_address(mbus_handle* handle, mbus_frame* reply, int address) {
  // Resetting the frame would lose its next link, so the link is saved and put back after each
  // reset.
  mbus_frame* keep = reply->next;
  *reply = {};
  reply->next = keep;
  int r = MBUS_RECV_RESULT_TIMEOUT;
  for (int attempt = 0; attempt <= handle->max_search_retry; attempt++) {
    if (mbus_send_ping_frame(handle, address, 0) != 0) {
      TVLOG_ERROR("Scan failed. Could not send ping frame: %s", mbus_error_str());
      *reply = {};
      reply->next = keep;
      return -1;
    }
    r = mbus_recv_frame(handle, reply);
    if (r != MBUS_RECV_RESULT_TIMEOUT) return r;
  }
  return r;
}

// Gives 1 when the device is addressed and ready for the next request. For a secondary address,
// primary is set to the network-layer address and success needs exactly one matching device. For a
// primary address, success only means the ping frame was sent; no reply is read here.
int address_secondary_or_ping_primary(mbus_handle* handle, const char* address, int* primary) {
  if (mbus_is_secondary_address(address)) {
    *primary = MBUS_ADDRESS_NETWORK_LAYER;
    int r = mbus_select_secondary_address(handle, address);
    if (r == MBUS_PROBE_SINGLE) return 1;
    if (r == MBUS_PROBE_COLLISION) TVLOG_ERROR("The address mask %s matches more than one device", address);
    else if (r == MBUS_PROBE_NOTHING) TVLOG_ERROR("The selected secondary address does not match any device %s", address);
    else TVLOG_ERROR("Failed to select secondary address %s", address);
    return 0;
  }
  *primary = atoi(address);
  // atoi gives 0 for text that is not a number, so such text ends up addressing primary 0.
  if (mbus_send_ping_frame(handle, *primary, 1) != 0) {
    TVLOG_ERROR("Failed to ping address %s", address);
    return 0;
  }
  return 1;
}

// Gives 1 only when a frame arrives intact and is a single ACK. A timeout, a broken frame or any
// other frame type gives 0.
int receive_ack(mbus_handle* handle) {
  mbus_frame reply{};
  int r = mbus_recv_frame(handle, &reply);
  if (r == MBUS_RECV_RESULT_TIMEOUT) {
    TVLOG_ERROR("No reply from device");
    return 0;
  }
  if (r != MBUS_RECV_RESULT_OK || mbus_frame_type(&reply) != MBUS_FRAME_TYPE_ACK) {
    TVLOG_ERROR("Unknown reply: %d (ret=%d)", mbus_frame_type(&reply), r);
    return 0;
  }
  return 1;
}

// Sends one request to the primary address and reads one frame into frame. Gives 1 only on a clean
// receive.
int probe_with_5b(mbus_handle* handle, const char* address, int primary, mbus_frame* frame) {
  if (mbus_send_request_frame(handle, primary) != 0) {
    TVLOG_ERROR("Failed to send M-Bus request frame %s", address);
    return 0;
  }
  if (mbus_recv_frame(handle, frame) != MBUS_RECV_RESULT_OK) {
    TVLOG_ERROR("Failed to receive M-Bus response frame %s", address);
    return 0;
  }
  return 1;
}

// Used to check that the device still answers after its baud rate changed. A secondary address is
// selected again and then pinged at the network-layer address. A primary address is pinged once.
// Success only means the frames were sent.
int ping_secondary_or_primary(mbus_handle* handle, const char* address) {
  int primary;
  if (!address_secondary_or_ping_primary(handle, address, &primary)) {
    TVLOG_ERROR("Failed to confirm baudrate switch");
    return 0;
  }
  if (mbus_is_secondary_address(address) && mbus_send_ping_frame(handle, MBUS_ADDRESS_NETWORK_LAYER, 1) != 0) {
    TVLOG_ERROR("Failed to ping address %s", address);
    return 0;
  }
  return 1;
}

// The probe phase after a scan: every stored address of the list, read one after the other.
// getAddress writes result j's address text under the mutex; false when j is past the list.
template <typename Count, typename Address>
int mbusTools_ProbePhase(mbus_context* ctx, mbus_handle* handle, WatchDogEntry* wd, int limit, int32_t* probesStarted,
                         Count count, Address address) {
  // limit is the capacity of the result array; the stored count is read under the mutex on each
  // pass, so the loop ends at whichever is smaller.
  for (int j = 0; j < limit; j++) {
    WatchDog_Update(wd);
    if (pthread_mutex_lock(&ctx->mutex) != 0) {
      TVLOG_ERROR("Unable to lock mutex");
      return MBUS_RESULT_FAILED;
    }
    // Results can change between passes while the mutex is free, so the count is read again each
    // time.
    if (j >= count()) {
      pthread_mutex_unlock(&ctx->mutex);
      return MBUS_RESULT_DONE;
    }
    (*probesStarted)++;
    write_json_file_with_lock(ctx);
    char text[17];
    bool copied = address(j, text, sizeof text);
    // The stop request is read in the same locked section as the address, but it is only acted on
    // once the address copied well.
    bool stop = ctx->state.state == MBUS_STATE_STOP_REQUESTED;
    pthread_mutex_unlock(&ctx->mutex);
    if (!copied) continue;
    if (stop) {
      TVLOG_DEBUG("Stopping");
      return MBUS_RESULT_STOPPED;
    }
    // Runs with the mutex released because run_Probe takes it itself to store its entry. Its
    // result is ignored, so one failed meter does not end the phase.
    run_Probe(ctx, ctx->state.baudrate, handle, text);
  }
  return MBUS_RESULT_DONE;
}

// Called by the library during the secondary scan. It puts the mask being tried into the progress
// data and writes the progress file.
void secondary_scan_progress_event(mbus_handle* handle, const char* mask) {
  auto* u = static_cast<mbus_scan_userdata*>(handle->userdata);
  WatchDog_Update(u->wd);
  if (pthread_mutex_lock(&u->ctx->mutex) != 0) {
    // A failed lock cannot stop the scan from here; the status is marked, and
    // abort_scan_check_event ends the scan on its next call.
    u->status = MBUS_RESULT_FAILED;
    TVLOG_ERROR("Unable to lock mutex");
    return;
  }
  // The limit of 17 holds a full 16-character mask plus its terminator.
  snprintf(u->ctx->state.progress.scanSecondary.currentAddressMask, 17, "%s", mask);
  write_json_file_with_lock(u->ctx);
  pthread_mutex_unlock(&u->ctx->mutex);
}

void found_secondary_address_event(mbus_handle* handle, mbus_frame*, const char* address) {
  auto* u = static_cast<mbus_scan_userdata*>(handle->userdata);
  // Only a complete 16-character secondary address is stored. Anything else marks the scan as
  // failed instead of storing a shortened entry.
  if (!address || strlen(address) != 16) {
    u->status = MBUS_RESULT_FAILED;
    TVLOG_ERROR("Unable to copy secondary address");
    return;
  }
  TVLOG_INFO("Found secondary address %s", address);
  if (!store_ScanSecondary_Result(u->ctx, address)) u->status = MBUS_RESULT_FAILED;
}

// The library stops the scan when this returns 1.
int abort_scan_check_event(mbus_handle* handle) {
  auto* u = static_cast<mbus_scan_userdata*>(handle->userdata);
  if (pthread_mutex_lock(&u->ctx->mutex) != 0) {
    u->status = MBUS_RESULT_FAILED;
    TVLOG_ERROR("Unable to lock mutex");
    return 1;
  }
  bool stop = u->ctx->state.state == MBUS_STATE_STOP_REQUESTED;
  pthread_mutex_unlock(&u->ctx->mutex);
  // A failure recorded by another callback wins over a stop request, so the run reports 3 rather
  // than 2.
  if (u->status == MBUS_RESULT_FAILED) return 1;
  if (!stop) return 0;
  u->status = MBUS_RESULT_STOPPED;
  TVLOG_DEBUG("Stopping");
  return 1;
}

}  // namespace

// Pings each primary address from startAddress to stopAddress, both ends included, and stores each
// address that gives a clean single ACK. If startAddress is above stopAddress, nothing is pinged.
// Previous results are cleared first. When probeAfter is set, every stored address is then read
// through run_Probe, using the probe timeout factor.
int run_ScanPrimary(mbus_context* ctx, mbus_handle* handle, WatchDogEntry* wd, int startAddress, int stopAddress,
                    uint8_t probeTimeoutFactor, bool probeAfter) {
  TVLOG_DEBUG("startAddress=%d, stopAddress=%d, probeTimeoutFactor=%hhu, probeAfter=%d", startAddress, stopAddress,
              probeTimeoutFactor, probeAfter);
  if (clear_and_write_result(ctx, 0) != 0) {
    TVLOG_ERROR("Failed to clear previous results");
    return MBUS_RESULT_FAILED;
  }
  for (int address = startAddress; address <= stopAddress; address++) {
    WatchDog_Update(wd);
    if (pthread_mutex_lock(&ctx->mutex) != 0) {
      TVLOG_ERROR("Unable to lock mutex");
      return MBUS_RESULT_FAILED;
    }
    bool stop = ctx->state.state == MBUS_STATE_STOP_REQUESTED;
    // The progress shows an address before its ping is sent.
    ctx->state.progress.scanPrimary.currentAddress = address;
    write_json_file_with_lock(ctx);
    pthread_mutex_unlock(&ctx->mutex);
    if (stop) {
      TVLOG_DEBUG("Stopping");
      return MBUS_RESULT_STOPPED;
    }
    mbus_frame reply{};
    int r = ping_primary_address(handle, &reply, address);
    // A broken frame means several devices answered at once. Leftover bytes are purged so they do
    // not spoil the reply to the next address.
    if (r == MBUS_RECV_RESULT_INVALID) {
      mbus_purge_frames(handle);
      TVLOG_INFO("Collision at address %d", address);
    } else if (r == MBUS_RECV_RESULT_OK && mbus_frame_type(&reply) == MBUS_FRAME_TYPE_ACK) {
      // A valid ACK followed by more bytes on the line is also treated as a collision, and nothing
      // is stored for that address.
      if (mbus_purge_frames(handle)) {
        TVLOG_INFO("Collision at address %d", address);
      } else {
        TVLOG_INFO("Found a M-Bus device at address %d", address);
        if (!store_ScanPrimary_Result(ctx, address)) return MBUS_RESULT_FAILED;
      }
    }
  }
  if (!probeAfter) return MBUS_RESULT_DONE;
  // The probe phase needs longer reply times than the scan, so the port timing is changed before
  // any meter is read.
  if (!update_vtime_from_timeout_factor(handle, ctx->command.timeoutFactor, probeTimeoutFactor))
    return MBUS_RESULT_FAILED;
  mbus_result_store* s = ctx->results;
  return mbusTools_ProbePhase(
      ctx, handle, wd, MBUS_PRIMARY_RESULTS, &ctx->state.progress.scanPrimary.probesStarted,
      [s] { return s->scanPrimaryCount; },
      [s](int j, char* text, size_t size) {
        // For example, address 250 gives "250" with n equal to 3. The check keeps the text within
        // the 16 characters plus terminator that the probe phase's buffer holds.
        int n = snprintf(text, size, "%d", s->scanPrimary[j].address);
        if (n < 1 || n > 16) {
          TVLOG_ERROR("Failed to copy address %d", s->scanPrimary[j].address);
          return false;
        }
        return true;
      });
}

// Searches for secondary addresses under addressMask, starting at addressStartPosition. The search
// runs inside the library, which calls the three callbacks registered below. When probeAfter is
// set, the found addresses are probed afterwards.
int run_ScanSecondary(mbus_context* ctx, mbus_handle* handle, WatchDogEntry* wd, int addressStartPosition,
                      const char* addressMask, uint8_t probeTimeoutFactor, bool probeAfter) {
  TVLOG_DEBUG("addressStartPosition=%d, addressMask=%s, probeTimeoutFactor=%hhu, probeAfter=%d", addressStartPosition,
              addressMask, probeTimeoutFactor, probeAfter);
  if (!mbus_is_secondary_address(addressMask)) {
    TVLOG_ERROR("Unexpected address mask");
    return MBUS_RESULT_FAILED;
  }
  if (clear_and_write_result(ctx, 0) != 0) {
    TVLOG_ERROR("Failed to clear previous results");
    return MBUS_RESULT_FAILED;
  }
  // The broadcast form is used so that every device on the bus gets it before the search starts.
  if (!send_snd_nke(handle, true)) {
    TVLOG_ERROR("Failed to send SND_NKE");
    return MBUS_RESULT_FAILED;
  }
  mbus_register_scan_progress(handle, secondary_scan_progress_event);
  mbus_register_found_event(handle, found_secondary_address_event);
  mbus_register_abort_check(handle, abort_scan_check_event);
  // Status 0 means nothing has happened yet. The callbacks set it to 3 on failure and to 2 on a
  // stop request.
  mbus_scan_userdata userdata{ctx, wd, 0};
  mbus_context_set_userdata(handle, &userdata);
  int r = mbus_scan_2nd_address_range(handle, addressStartPosition, addressMask);
  // The record lives on this stack: the handle must not keep pointing at it.
  mbus_context_set_userdata(handle, nullptr);
  // The callbacks are removed as well as the pointer, so a later run on this handle cannot call
  // them with a null userdata.
  mbus_register_scan_progress(handle, nullptr);
  mbus_register_found_event(handle, nullptr);
  mbus_register_abort_check(handle, nullptr);
  // A failure of the library call is checked before the callback status, so it always gives 3.
  if (r != 0) {
    TVLOG_ERROR("Secondary scan returned failure %d", r);
    return MBUS_RESULT_FAILED;
  }
  if (userdata.status != 0) return userdata.status;
  if (!probeAfter) return MBUS_RESULT_DONE;
  if (!update_vtime_from_timeout_factor(handle, ctx->command.timeoutFactor, probeTimeoutFactor))
    return MBUS_RESULT_FAILED;
  mbus_result_store* s = ctx->results;
  return mbusTools_ProbePhase(
      ctx, handle, wd, MBUS_SECONDARY_RESULTS, &ctx->state.progress.scanSecondary.probesStarted,
      [s] { return s->scanSecondaryCount; },
      [s](int j, char* text, size_t size) {
        // Stored secondary addresses are always exactly 16 characters, because
        // found_secondary_address_event rejects any other length, so they fit the 17-byte buffer
        // and no check is needed.
        snprintf(text, size, "%s", s->scanSecondary[j].address);
        return true;
      });
}

// Reads one meter and stores the answer as a probe entry for this address and baud rate. Any
// earlier matching entry is removed before the bus is touched, so a failure later on leaves no
// entry at all.
int run_Probe(mbus_context* ctx, long baudrate, mbus_handle* handle, const char* address) {
  TVLOG_DEBUG("baudrate=%ld, address=%s", baudrate, address);
  const int secondary = mbus_is_secondary_address(address);
  if (!remove_previous_matching_probe(ctx, baudrate, secondary, address)) return MBUS_RESULT_FAILED;
  if (!send_snd_nke(handle, false)) {
    TVLOG_ERROR("Failed to send SND_NKE");
    return MBUS_RESULT_FAILED;
  }
  int primary;
  if (!address_secondary_or_ping_primary(handle, address, &primary)) return MBUS_RESULT_FAILED;
  mbus_frame* telegrams = mbus_frame_new(MBUS_FRAME_TYPE_ANY);
  mbus_frame* reply5b = mbus_frame_new(MBUS_FRAME_TYPE_ANY);
  if (!telegrams || !reply5b) {
    TVLOG_ERROR("Failed to allocate memory %s", address);
    mbus_frame_free(telegrams);
    mbus_frame_free(reply5b);
    return MBUS_RESULT_FAILED;
  }
  // 128 is passed to the library as the limit on frames collected for one answer. The frames stay
  // chained through telegrams->next.
  if (mbus_sendrecv_request(handle, primary, telegrams, 128) != 0) {
    TVLOG_ERROR("Failed to send/receive M-Bus request for %s", address);
    mbus_frame_free(telegrams);
    mbus_frame_free(reply5b);
    return MBUS_RESULT_FAILED;
  }
  // The extra single request is only tried when the answer was a single telegram. If it fails or
  // is skipped, the entry is stored without reply5b.
  if (telegrams->next || !probe_with_5b(handle, address, primary, reply5b)) {
    mbus_frame_free(reply5b);
    reply5b = nullptr;
  }
  if (pthread_mutex_lock(&ctx->mutex) != 0) {
    TVLOG_ERROR("Unable to lock mutex %s", address);
    mbus_frame_free(telegrams);
    mbus_frame_free(reply5b);
    return MBUS_RESULT_FAILED;
  }
  // The entry takes over both frames. After storing, this function does not free them.
  mbus_probe_result entry{};
  entry.secondary = secondary != 0;
  if (secondary) snprintf(entry.address.secondary, sizeof entry.address.secondary, "%s", address);
  else entry.address.primary = atoi(address);
  entry.baudrate = static_cast<int32_t>(baudrate);
  // Wall-clock seconds are cut down to 32 bits to fit the entry field.
  entry.timestamp = static_cast<int32_t>(TimeUtil_WallSeconds());
  entry.telegrams = telegrams;
  entry.reply5b = reply5b;
  mbus_context_store_probe_locked(ctx, &entry);
  pthread_mutex_unlock(&ctx->mutex);
  return MBUS_RESULT_DONE;
}

// Runs these steps in order: reset the bus, address the device, send the new rate, wait for its
// ACK, switch the local port, then confirm. The port may only change after the ACK, because the
// ACK still comes at the old rate.
int run_SwitchBaudrate(mbus_context* ctx, mbus_handle* handle, WatchDogEntry* wd, const char* address,
                       long newBaudrate, uint8_t probeTimeoutFactor, bool probeAfter) {
  TVLOG_DEBUG("address=%s, newBaudrate=%ld, probeTimeoutFactor=%hhu, probeAfter=%d", address, newBaudrate,
              probeTimeoutFactor, probeAfter);
  if (!send_snd_nke(handle, false)) {
    TVLOG_ERROR("Failed to send SND_NKE");
    return MBUS_RESULT_FAILED;
  }
  int primary;
  if (!address_secondary_or_ping_primary(handle, address, &primary)) return MBUS_RESULT_FAILED;
  if (mbus_send_switch_baudrate_frame(handle, primary, newBaudrate) != 0) {
    TVLOG_ERROR("Failed to send switch baudrate frame: %s", mbus_error_str());
    return MBUS_RESULT_FAILED;
  }
  if (!receive_ack(handle)) return MBUS_RESULT_FAILED;
  if (set_baudrate(handle, newBaudrate, ctx->command.timeoutFactor)) {
    // Gives the device a second to start working at the new rate before the first confirmation.
    mbus_context_sleep(1);
    bool confirmed = false;
    // Makes up to four confirmation attempts and stops at the first one that succeeds.
    for (int attempt = 0; attempt < 4 && !confirmed; attempt++) confirmed = ping_secondary_or_primary(handle, address);
    if (confirmed) {
      TVLOG_INFO("Switched baud rate of device to %ld", newBaudrate);
      // Earlier results for this device were collected at the old rate, so they are removed once
      // the switch is confirmed.
      if (!remove_previous_matching_results(ctx, primary, address)) return MBUS_RESULT_FAILED;
      if (!probeAfter) return MBUS_RESULT_DONE;
      if (!update_vtime_from_timeout_factor(handle, ctx->command.timeoutFactor, probeTimeoutFactor))
        return MBUS_RESULT_FAILED;
      WatchDog_Update(wd);
      // newBaudrate is passed directly, so the stored probe records the rate just switched to.
      return run_Probe(ctx, newBaudrate, handle, address);
    }
    TVLOG_ERROR("Failed to confirm the communication at the new baudrate");
  }
  // Results for the device are also removed when the local port switch or the confirmation fails,
  // because the device's rate is unknown at that point.
  remove_previous_matching_results(ctx, primary, address);
  return MBUS_RESULT_FAILED;
}

// Moves a device, found by its primary or secondary address, to primary address newAddress. First
// a check is made that no device answers at newAddress.
int run_SetPrimaryAddress(mbus_context* ctx, mbus_handle* handle, WatchDogEntry* wd, const char* oldAddress,
                          int newAddress, uint8_t probeTimeoutFactor, bool probeAfter) {
  TVLOG_DEBUG("oldAddress=%s, newAddress=%d, probeTimeoutFactor=%hhu, probeAfter=%d", oldAddress, newAddress,
              probeTimeoutFactor, probeAfter);
  if (!send_snd_nke(handle, false)) {
    TVLOG_ERROR("Failed to send SND_NKE");
    return MBUS_RESULT_FAILED;
  }
  // The new address must be free.
  if (mbus_send_ping_frame(handle, newAddress, 0) != 0) {
    TVLOG_ERROR("Could not send ping frame: %s", mbus_error_str());
    return MBUS_RESULT_FAILED;
  }
  mbus_frame reply{};
  // Any result other than a timeout counts as a device answering, including a broken frame from a
  // collision. Either way, the change is refused.
  if (mbus_recv_frame(handle, &reply) != MBUS_RECV_RESULT_TIMEOUT) {
    TVLOG_ERROR("Got a response from new address %d", newAddress);
    return MBUS_RESULT_FAILED;
  }
  int primary;
  if (!address_secondary_or_ping_primary(handle, oldAddress, &primary)) return MBUS_RESULT_FAILED;
  if (mbus_set_primary_address(handle, primary, newAddress) != 0) {
    TVLOG_ERROR("Failed to send set primary address frame: %s", mbus_error_str());
    return MBUS_RESULT_FAILED;
  }
  if (!receive_ack(handle)) return MBUS_RESULT_FAILED;
  TVLOG_INFO("Set primary address of device to %d", newAddress);
  // Results are kept by primary address, so only a device found by a primary address has old
  // entries to remove.
  if (!mbus_is_secondary_address(oldAddress) && !remove_previous_matching_results(ctx, primary, oldAddress))
    return MBUS_RESULT_FAILED;
  if (!probeAfter) return MBUS_RESULT_DONE;
  if (!update_vtime_from_timeout_factor(handle, ctx->command.timeoutFactor, probeTimeoutFactor))
    return MBUS_RESULT_FAILED;
  WatchDog_Update(wd);
  char text[17];
  // The new address is put into text form, the same form the scans hand to run_Probe, so the probe
  // reads the device at its new address.
  int n = snprintf(text, sizeof text, "%d", newAddress);
  if (n < 1 || n > 16) {
    TVLOG_ERROR("Failed to copy address %d", newAddress);
    return MBUS_RESULT_FAILED;
  }
  return run_Probe(ctx, ctx->state.baudrate, handle, text);
}
