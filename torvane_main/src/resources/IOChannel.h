// IO channels.
#pragma once

int IOChannel_IsSensorTypeDefUnused(int definition);
