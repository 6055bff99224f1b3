/*
 * Hands out shared lock objects by name, so that callers passing the same string or address
 * contend on the same object. GetLock finds or creates a reference-counted entry in one of several
 * maps, each guarded by its own critical section. Release drops the count and, at zero, passes the
 * object to a per-type free list from which Allocate serves later requests. CCSLock wraps the
 * sequence in a scope: get, enter, leave, release.
 */
#include "ZOZ/RpStore/LockManager.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "ZOZ/Platform/KxBase.h"

std::atomic<CLockManager*> CLockManager::s_pLM{nullptr};

namespace {
// Serializes creation on first use; Initialize and UnInitialize are called
// by the store manager alone, not concurrently with users.
std::mutex g_CreateMutex;
}  // namespace

CLockManager::CLockManager() : m_pLogger(CLogger::Get()) {}

CLockManager::~CLockManager()
{
    for (uint32_t i = 0; i < LOCK_MAP_COUNT; ++i) {
        KxCriticalSectionLock lock(m_LockMaps[i].Cs);
        if (!m_LockMaps[i].Map.empty())
            RPS_LOG(1, "~CLockManager", "Lock map index [%d] has [%u] elements still in it.", static_cast<int>(i),
                    static_cast<unsigned>(m_LockMaps[i].Map.size()));
    }
    // Lock objects still held by entries stay alive: their holders own them.
    KxCriticalSectionLock lock(m_FreeListCs);
    for (void* p : m_FreeCs)
        Destroy(p, LOCKTYPE_CS);
    for (void* p : m_FreeRw)
        Destroy(p, LOCKTYPE_RW);
    for (void* p : m_FreeMonitors)
        Destroy(p, LOCKTYPE_MONITOR);
}

CStatus CLockManager::Initialize()
{
    std::lock_guard<std::mutex> lock(g_CreateMutex);
    // A repeated call reports success and keeps the existing instance, so threads racing through
    // GetOrCreate end up with one manager.
    if (s_pLM.load() != nullptr)
        return CStatus();
    CLockManager* instance = new (std::nothrow) CLockManager();
    if (instance == nullptr)
        return CStatus(RPS_NO_MEMORY);
    // Published only after construction has finished, with release ordering so that an acquiring
    // reader sees the members initialized.
    s_pLM.store(instance, std::memory_order_release);
    return CStatus();
}

void CLockManager::UnInitialize()
{
    std::lock_guard<std::mutex> lock(g_CreateMutex);
    // The pointer is cleared before the destructor runs. A second call deletes null, which does
    // nothing.
    delete s_pLM.exchange(nullptr);
}

// Polynomial hash with multiplier 101, wrapping modulo 2^32: "ab" gives 97 * 101 + 98 = 9895.
// Going through signed char makes bytes above 127 count as negative whether or not plain char is
// signed, so byte 0xE9 adds -23 on every platform.
uint32_t CLockManager::GetHash(const std::string& name)
{
    uint32_t hash = 0;
    for (char c : name)
        hash = hash * 101u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return hash;
}

void* CLockManager::GetLock(const std::string& name, LockType type, void** pLock)
{
    CLockMap& lockMap = GetLockMap(name);
    KxCriticalSectionLock lock(lockMap.Cs);
    auto it = lockMap.Map.find(name);
    if (it != lockMap.Map.end()) {
        // A name is bound to one lock type while its entry exists. Asking for another type returns
        // null and leaves both the count and *pLock unchanged.
        if (it->second.Type != type)
            return nullptr;
        ++it->second.RefCount;
        *pLock = it->second.pLock;
        return *pLock;
    }
    // Allocate enters the free list section while this map's section is held, so the nesting order
    // is map first, then free list. Taking them the other way round elsewhere could deadlock.
    void* object = Allocate(type);
    lockMap.Map.emplace(name, LockMapEntry{name, type, object, 1});
    *pLock = object;
    return object;
}

void CLockManager::Release(const std::string& name, void** pLock)
{
    void* freed = nullptr;
    LockType freedType = LOCKTYPE_CS;
    {
        CLockMap& lockMap = GetLockMap(name);
        KxCriticalSectionLock lock(lockMap.Cs);
        auto it = lockMap.Map.find(name);
        if (it == lockMap.Map.end())
            return;
        LockMapEntry* pEntry = &it->second;
        // A pointer that doesn't belong to this name leaves the count untouched.
        if (!KXASSERT(pEntry->pLock == *pLock))
            return;
        // The caller's pointer is nulled only by the last release; with a count of 2 it drops to 1
        // and *pLock keeps its value.
        if (--pEntry->RefCount == 0) {
            *pLock = nullptr;
            // Copied out before the erase, which invalidates pEntry.
            freed = pEntry->pLock;
            freedType = pEntry->Type;
            lockMap.Map.erase(it);
        }
    }
    // Outside the map's section: the two sections are never held together.
    if (freed)
        Free(freed, freedType);
}

// The printed address serves as the map key, so address-based and string-based locks share one
// namespace.
std::string CLockManager::GetString(const void* address)
{
    char text[32];
    snprintf(text, sizeof(text), "%p", address);
    return text;
}

KxCriticalSection* CLockManager::GetCs(const void* address, KxCriticalSection** cs)
{
    return GetCs(GetString(address), cs);
}

KxCriticalSection* CLockManager::GetCs(const std::string& name, KxCriticalSection** cs)
{
    void* lock = *cs;
    void* result = GetLock(name, LOCKTYPE_CS, &lock);
    // On a type mismatch the caller's pointer keeps its old value and only the return value is
    // null.
    if (result)
        *cs = static_cast<KxCriticalSection*>(lock);
    return static_cast<KxCriticalSection*>(result);
}

void CLockManager::Release(const void* address, KxCriticalSection** cs)
{
    void* lock = *cs;
    Release(GetString(address), &lock);
    *cs = static_cast<KxCriticalSection*>(lock);
}

// The maps are locked one after another, so under concurrent use the sum may match no single
// moment.
size_t CLockManager::GetEntryCount()
{
    size_t count = 0;
    for (auto& lockMap : m_LockMaps) {
        KxCriticalSectionLock lock(lockMap.Cs);
        count += lockMap.Map.size();
    }
    return count;
}

size_t CLockManager::GetFreeCount(LockType type)
{
    KxCriticalSectionLock lock(m_FreeListCs);
    switch (type) {
    case LOCKTYPE_CS: return m_FreeCs.size();
    case LOCKTYPE_RW: return m_FreeRw.size();
    default: return m_FreeMonitors.size();
    }
}

void* CLockManager::Allocate(LockType type)
{
    KxCriticalSectionLock lock(m_FreeListCs);
    std::list<void*>& freeList = type == LOCKTYPE_CS ? m_FreeCs : type == LOCKTYPE_RW ? m_FreeRw : m_FreeMonitors;
    if (!freeList.empty()) {
        void* object = freeList.front();
        // Taken from the front while Free appends at the back, so the object that has been idle
        // longest is reused first.
        freeList.pop_front();
#if defined(__SANITIZE_THREAD__)
        // A pooled lock comes back under another name. The thread sanitizer
        // would carry the lock-order history of its previous name over and
        // report inversions that cannot happen; freeing the memory and taking
        // a new object gives it a fresh history.
        Destroy(object, type);
        switch (type) {
        case LOCKTYPE_CS: object = new KxCriticalSection(); break;
        case LOCKTYPE_RW: object = new KxRW(); break;
        default: object = new KxMonitor(); break;
        }
#endif
        return object;
    }
    switch (type) {
    case LOCKTYPE_CS: return new KxCriticalSection();
    case LOCKTYPE_RW: return new KxRW();
    default: return new KxMonitor();
    }
}

void CLockManager::Free(void* lock, LockType type)
{
    KxCriticalSectionLock guard(m_FreeListCs);
    std::list<void*>& freeList = type == LOCKTYPE_CS ? m_FreeCs : type == LOCKTYPE_RW ? m_FreeRw : m_FreeMonitors;
    // Caps each type's list at FREE_LIST_LIMIT: one below the limit the lock is still kept, at the
    // limit it is deleted.
    if (freeList.size() > FREE_LIST_LIMIT - 1) {
        Destroy(lock, type);
        return;
    }
    freeList.push_back(lock);
}

// The type must be the one the object was allocated with, since a void pointer can't tell delete
// which destructor to run.
void CLockManager::Destroy(void* lock, LockType type)
{
    switch (type) {
    case LOCKTYPE_CS: delete static_cast<KxCriticalSection*>(lock); break;
    case LOCKTYPE_RW: delete static_cast<KxRW*>(lock); break;
    default: delete static_cast<KxMonitor*>(lock); break;
    }
}

CLockManager* CLockManager::GetOrCreate()
{
    if (CLockManager* instance = Get())
        return instance;
    if (!Initialize().Ok())
        return nullptr;
    RPS_LOG(2, "GetOrCreate", "Lock manager created on first use.");
    return Get();
}

CLockManager::CCSLock::CCSLock(const void* address) : m_pAddress(address)
{
    CLockManager* manager = CLockManager::GetOrCreate();
    if (!KXASSERT(manager != nullptr))
        return;
    // The name is stored so that the destructor releases under the same key.
    m_Name = GetString(address);
    // The reference is taken before entering, which keeps the object out of the free list while
    // this thread waits for it.
    manager->GetCs(m_Name, &m_pCs);
    if (m_pCs)
        m_pCs->enter(true);
}

CLockManager::CCSLock::~CCSLock()
{
    if (m_pCs == nullptr)
        return;
    // Must come before Release: after the last reference is dropped, the object may be deleted or
    // handed out under another name.
    m_pCs->leave();
    // Uses Get, not GetOrCreate, because a newly created manager would have no entry for this
    // name.
    if (CLockManager* manager = CLockManager::Get())
        manager->Release(m_Name, reinterpret_cast<void**>(&m_pCs));
}
