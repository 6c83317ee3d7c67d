// Replies to read requests.
#include "PBReqReply.h"

void PBReqReply_ResetOutputPool() {
  // PENDING: not built yet
}
