// Why a collective call of the runtime library (libCorvane.so) failed, in words.
//
// The collective API reports a status code only. The helper library's kvcl_communicator, which
// joins worlds for the plug-in, hands the cause to its callers through this entry point; other
// code goes through that class.
#ifndef PLATFORM_INCLUDE_KVUSIM_KVCL_ERRORS_H_
#define PLATFORM_INCLUDE_KVUSIM_KVCL_ERRORS_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The cause of the calling thread's last failed kvclGetUniqueId or kvclCommInitRank ("" when
// the last of those calls succeeded or gave no cause). Never null; valid until the thread's
// next such call.
const char* kvusim_kvcl_last_error(void);

// Why the collectives of communicator `comm` failed: the first failure's cause ("rank 0 of 2:
// broadcast failed (system error): ranks run different collectives: ..."), "" while none has
// failed or for an unknown communicator. The collectives run on the device's streams, whose
// waiters see a status only. Copies at most size - 1 bytes and a NUL into `buffer` (when size
// > 0) and returns the cause's whole length.
size_t kvusim_kvcl_comm_failure(void* comm, char* buffer, size_t size);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_INCLUDE_KVUSIM_KVCL_ERRORS_H_
