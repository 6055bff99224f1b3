// Thread-local keys: one pointer per thread and key.
#pragma once

#include <cstdint>

// A new key, or -1 when none is left.
int32_t KxTlsAlloc();
void KxTlsFree(int32_t key);
// 0 on success, -1 on failure.
int KxTlsSet(int32_t key, void* data);
void* KxTlsGet(int32_t key);
