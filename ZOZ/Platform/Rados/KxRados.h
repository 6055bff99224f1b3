// A connection to one pool of a Ceph cluster through librados: whole-object
// writes with attributes, range reads, listings and removals in one
// namespace. Built into librpstore-pool only (not into librpstore), so that
// the store itself needs no Ceph client. Every failure comes back as a
// CLmError whose code is the negative errno librados gave and whose text
// names the operation and the object; no text ever carries a key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ZOZ/Platform/LmError.h"

struct SKxRadosSettings {
    std::string ConfPath;   // ceph.conf; empty: librados's default search
    std::string Client = "client.rpstore";  // the cephx name, "client.<id>"
    std::string Keyring;    // the client's keyring file; empty: the conf's
    std::string Pool = "rpstore";
    // librados's own time limits (rados_osd_op_timeout,
    // rados_mon_op_timeout, client_mount_timeout), in seconds.
    uint32_t OpTimeoutSec = 30;
};

class CKxRadosPool {
public:
    CKxRadosPool() = default;
    // Shuts the connection down when it is open.
    ~CKxRadosPool();
    CKxRadosPool(const CKxRadosPool&) = delete;
    CKxRadosPool& operator=(const CKxRadosPool&) = delete;

    // Connects to the cluster and opens the pool; a connection already open
    // is shut down first. Waits at most about the mount time-out.
    CLmError Connect(const SKxRadosSettings& settings);
    void Shutdown();
    bool IsConnected() const { return m_pIoCtx != nullptr; }
    // Every later call works in this namespace of the pool.
    void SetNamespace(const std::string& name);

    // Replaces the object (or creates it) with the bytes and sets the
    // attributes, in one atomic operation.
    CLmError WriteFull(const std::string& name, const void* bytes, size_t length,
                       const std::map<std::string, std::string>& attributes);
    // The same without waiting: *pHandle goes to WaitWrite exactly once,
    // which waits for the operation and gives its result. The bytes are
    // copied; the buffer may be reused at once.
    CLmError StartWriteFull(const std::string& name, const void* bytes, size_t length,
                            const std::map<std::string, std::string>& attributes, void** pHandle);
    CLmError WaitWrite(void* handle, const std::string& name);
    // Reads at most `length` bytes at offset; *pDone is what was read (short
    // at the object's end). -ENOENT for a missing object.
    CLmError Read(const std::string& name, uint64_t offset, void* buffer, size_t length, size_t* pDone);
    CLmError Stat(const std::string& name, uint64_t* pSize);
    CLmError GetAttribute(const std::string& name, const std::string& key, std::string* pValue);
    CLmError Remove(const std::string& name);
    // The names of every object of the namespace, in no particular order.
    CLmError List(std::vector<std::string>* pNames);

    // True for a failure that a later try may not meet: the cluster or an
    // OSD not answering in time, a connection lost or refused.
    static bool IsTransient(const CLmError& error);

private:
    CLmError Fail(int rc, const char* operation, const std::string& name) const;

    void* m_pCluster = nullptr;  // rados_t
    void* m_pIoCtx = nullptr;    // rados_ioctx_t
    std::string m_Pool;
};
