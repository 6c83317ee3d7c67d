// Replies to read requests: JSON objects or flat value lists, written into the reply output pool.
#pragma once

// Empties the reply output pool; the request pools are emptied together before every request.
void PBReqReply_ResetOutputPool();
