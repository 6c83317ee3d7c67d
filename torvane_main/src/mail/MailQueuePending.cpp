#include "MailQueuePending.h"
