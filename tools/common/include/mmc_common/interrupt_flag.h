// The flag a Ctrl-C sets: written by a signal handler, read by every thread
// of a run (the reading, decoding and writing threads), so an atomic that
// is lock-free, which a signal handler may store to, rather than a volatile
// sig_atomic_t, which only the thread the signal interrupts may read safely.
#ifndef MMC_COMMON_INTERRUPT_FLAG_H
#define MMC_COMMON_INTERRUPT_FLAG_H

#include <atomic>

namespace mmc::common {

using InterruptFlag = std::atomic<int>;
static_assert(InterruptFlag::is_always_lock_free, "a signal handler stores to it");

} // namespace mmc::common

#endif
