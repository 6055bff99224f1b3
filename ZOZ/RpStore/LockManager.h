// Named locks shared by reference count: critical sections, monitors and
// reader-writer locks looked up by name or by an object's address. The maps
// only protect the name-to-lock entries; callers enter and leave the locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"

class CLockManager {
public:
    enum LockType { LOCKTYPE_CS = 0, LOCKTYPE_MONITOR = 1, LOCKTYPE_RW = 2 };

    struct LockMapEntry {
        std::string Name;
        LockType Type;
        void* pLock;
        int32_t RefCount;
    };

    struct CLockMap {
        KxCriticalSection Cs;
        std::map<std::string, LockMapEntry> Map;  // guarded by Cs
    };

    // Scoped lock on the critical section named after an object's address.
    class CCSLock {
    public:
        explicit CCSLock(const void* address);
        ~CCSLock();
        CCSLock(const CCSLock&) = delete;
        CCSLock& operator=(const CCSLock&) = delete;

    private:
        KxCriticalSection* m_pCs = nullptr;
        std::string m_Name;
        const void* m_pAddress;
    };

    static const uint32_t LOCK_MAP_COUNT = 32;
    static const size_t FREE_LIST_LIMIT = 128;

    // Creates the instance when there is none (RPS_NO_MEMORY when it cannot
    // be allocated); an existing instance is kept.
    static CStatus Initialize();
    static CLockManager* Get() { return s_pLM.load(std::memory_order_acquire); }
    // The instance, created on first use when the store manager has not
    // initialized one (a component used on its own, as in tests). Scoped
    // locks go through it, so they never silently lock nothing.
    static CLockManager* GetOrCreate();
    static void UnInitialize();

    static uint32_t GetHash(const std::string& name);
    CLockMap& GetLockMap(const std::string& name) { return m_LockMaps[GetHash(name) & (LOCK_MAP_COUNT - 1)]; }

    // The lock of that name and type, created on first use and counted; null
    // (and *pLock untouched) when the name is held with another type.
    void* GetLock(const std::string& name, LockType type, void** pLock);
    // Drops one reference; the last one returns the object to the free list
    // and clears *pLock.
    void Release(const std::string& name, void** pLock);

    static std::string GetString(const void* address);
    KxCriticalSection* GetCs(const void* address, KxCriticalSection** cs);
    KxCriticalSection* GetCs(const std::string& name, KxCriticalSection** cs);
    void Release(const void* address, KxCriticalSection** cs);

    // Number of names currently held, and free objects kept per type (tests).
    size_t GetEntryCount();
    size_t GetFreeCount(LockType type);

private:
    CLockManager();
    ~CLockManager();

    void* Allocate(LockType type);
    void Free(void* lock, LockType type);
    static void Destroy(void* lock, LockType type);

    CLogger* m_pLogger;
    CLockMap m_LockMaps[LOCK_MAP_COUNT];
    KxCriticalSection m_FreeListCs;
    std::list<void*> m_FreeCs;        // guarded by m_FreeListCs
    std::list<void*> m_FreeRw;        // guarded by m_FreeListCs
    std::list<void*> m_FreeMonitors;  // guarded by m_FreeListCs

    static std::atomic<CLockManager*> s_pLM;
};
