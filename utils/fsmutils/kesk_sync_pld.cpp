// The one store sync payload buffer, an exported variable: made and freed by
// the store sync switch, borrowed by the payload builder.  In a unit of its
// own so that a program that carries its own copy of the sync units still
// shares the library's one buffer.
#include "kesk.h"

extern "C" {
FU_EXPORT void *kesk_sync_large_pld;
}
