#ifndef WAVECALL_APP_LISTINGS_H_
#define WAVECALL_APP_LISTINGS_H_

namespace wavecall {

// LIST: one console line per enabled link.
void ListNodes();
// ROUTE: the netmail routes the enabled links imply, in priority order.
void ListRoute();
// KILLBUSY: erases the busy flag of every node, enabled or not; with All
// also every "*.bsy" of the semaphore directory.
void PurgeBsyFiles(bool All);

}  // namespace wavecall

#endif  // WAVECALL_APP_LISTINGS_H_
