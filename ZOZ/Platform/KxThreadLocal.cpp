#include "ZOZ/Platform/KxThreadLocal.h"

#include <pthread.h>
#include <type_traits>

// On Linux a pthread key is a small unsigned number (below PTHREAD_KEYS_MAX),
// so it serves as the slot number itself and lookups take no lock.
static_assert(std::is_integral<pthread_key_t>::value, "pthread_key_t must be a number");

int32_t KxTlsAlloc()
{
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0)
        return -1;
    return static_cast<int32_t>(key);
}

void KxTlsFree(int32_t key)
{
    if (key >= 0)
        pthread_key_delete(static_cast<pthread_key_t>(key));
}

int KxTlsSet(int32_t key, void* data)
{
    if (key < 0)
        return -1;
    return pthread_setspecific(static_cast<pthread_key_t>(key), data) == 0 ? 0 : -1;
}

void* KxTlsGet(int32_t key)
{
    if (key < 0)
        return nullptr;
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}
