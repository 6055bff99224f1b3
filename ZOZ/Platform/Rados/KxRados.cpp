/*
 * Talks to one pool of a Ceph cluster through librados on behalf of a single object that holds the
 * cluster handle and the pool's I/O context. Connect builds both and must succeed before any
 * object operation; until then those operations return -ENOTCONN without reaching librados. Writes
 * go out either as one blocking call or as a start and wait pair joined by a heap-allocated
 * handle. Negative librados results pass through Fail, which makes the returned error, and
 * IsTransient later sorts such errors by their code.
 */
#include "ZOZ/Platform/Rados/KxRados.h"

#include <cerrno>
#include <cstring>

#include <rados/librados.h>

namespace {

// The class keeps its handles as void pointers so that its header needs no librados include; these
// casts restore the types.
rados_t Cluster(void* handle) { return static_cast<rados_t>(handle); }
rados_ioctx_t IoCtx(void* handle) { return static_cast<rados_ioctx_t>(handle); }

}  // namespace

CKxRadosPool::~CKxRadosPool()
{
    Shutdown();
}

// A non-negative rc is reported as EIO, so the result is an error whatever comes in. An empty name
// means the pool itself is the subject. For example, rc -2 on a read of "a" in pool "p" gives code
// -2 and "rados read of object [a] in pool [p]: " plus the system's text.
CLmError CKxRadosPool::Fail(int rc, const char* operation, const std::string& name) const
{
    int err = rc < 0 ? -rc : EIO;
    return CLmError(-err, std::string("rados ") + operation + " of " + (name.empty() ? "pool" : "object") + " [" +
                              (name.empty() ? m_Pool : name) + "] in pool [" + m_Pool + "]: " + std::strerror(err));
}

// The I/O context belongs to the cluster handle, so it goes first. Clearing each pointer makes a
// repeated call do nothing and copes with a Connect that stopped halfway.
void CKxRadosPool::Shutdown()
{
    if (m_pIoCtx != nullptr) {
        rados_ioctx_destroy(IoCtx(m_pIoCtx));
        m_pIoCtx = nullptr;
    }
    if (m_pCluster != nullptr) {
        rados_shutdown(Cluster(m_pCluster));
        m_pCluster = nullptr;
    }
}

CLmError CKxRadosPool::Connect(const SKxRadosSettings& settings)
{
    Shutdown();
    m_Pool = settings.Pool;
    rados_t cluster = nullptr;
    int rc = rados_create2(&cluster, "ceph", settings.Client.c_str(), 0);
    if (rc < 0)
        return Fail(rc, ("create of client " + settings.Client).c_str(), "");
    // Stored before the remaining steps so that Shutdown can release the handle if one of them
    // fails.
    m_pCluster = cluster;
    rc = rados_conf_read_file(cluster, settings.ConfPath.empty() ? nullptr : settings.ConfPath.c_str());
    if (rc < 0) {
        CLmError error =
            Fail(rc, settings.ConfPath.empty() ? "read of the default configuration (no ceph.conf given)"
                                               : ("read of the configuration " + settings.ConfPath).c_str(),
                 "");
        Shutdown();
        return error;
    }
    // Zero becomes 30 seconds, because librados takes a zero operation time-out as no limit.
    std::string timeout = std::to_string(settings.OpTimeoutSec == 0 ? 30 : settings.OpTimeoutSec);
    const struct {
        const char* Name;
        std::string Value;
    } options[] = {
        {"keyring", settings.Keyring},
        {"rados_osd_op_timeout", timeout},
        {"rados_mon_op_timeout", timeout},
        {"client_mount_timeout", timeout},
        // The client's own log stays out of the caller's terminal.
        {"log_to_stderr", "false"},
        {"err_to_stderr", "false"},
        {"log_file", ""},
    };
    // Set after the configuration file is read, so these values override it, and before the
    // connection that uses them. An empty value leaves the file's setting alone, except for
    // log_file, which is set even when empty.
    for (const auto& option : options) {
        if (option.Value.empty() && std::strcmp(option.Name, "log_file") != 0)
            continue;
        rc = rados_conf_set(cluster, option.Name, option.Value.c_str());
        if (rc < 0) {
            CLmError error = Fail(rc, (std::string("setting of ") + option.Name).c_str(), "");
            Shutdown();
            return error;
        }
    }
    rc = rados_connect(cluster);
    if (rc < 0) {
        CLmError error = Fail(rc, ("connect as " + settings.Client).c_str(), "");
        Shutdown();
        return error;
    }
    rados_ioctx_t ioctx = nullptr;
    rc = rados_ioctx_create(cluster, settings.Pool.c_str(), &ioctx);
    if (rc < 0) {
        CLmError error = Fail(rc, "open", "");
        Shutdown();
        return error;
    }
    // Set only at the end, so IsConnected is true only once every step has succeeded.
    m_pIoCtx = ioctx;
    return CLmError::Success();
}

// The namespace is held by the I/O context: it is lost at Shutdown and has to be set again after
// each Connect. Without a connection the call does nothing.
void CKxRadosPool::SetNamespace(const std::string& name)
{
    if (m_pIoCtx != nullptr)
        rados_ioctx_set_namespace(IoCtx(m_pIoCtx), name.c_str());
}

CLmError CKxRadosPool::WriteFull(const std::string& name, const void* bytes, size_t length,
                                 const std::map<std::string, std::string>& attributes)
{
    if (m_pIoCtx == nullptr)
        return Fail(-ENOTCONN, "write", name);
    rados_write_op_t op = rados_create_write_op();
    rados_write_op_write_full(op, static_cast<const char*>(bytes), length);
    for (const auto& attribute : attributes)
        rados_write_op_setxattr(op, attribute.first.c_str(), attribute.second.data(), attribute.second.size());
    // librados applies the content and attributes together or not at all. The operation stays ours
    // and is released whatever the result.
    int rc = rados_write_op_operate(op, IoCtx(m_pIoCtx), name.c_str(), nullptr, 0);
    rados_release_write_op(op);
    return rc < 0 ? Fail(rc, "write", name) : CLmError::Success();
}

namespace {

// What a pending write must keep until WaitWrite; callers see it only as a void pointer.
struct SAsyncWrite {
    rados_write_op_t Op = nullptr;
    rados_completion_t Completion = nullptr;
};

}  // namespace

CLmError CKxRadosPool::StartWriteFull(const std::string& name, const void* bytes, size_t length,
                                      const std::map<std::string, std::string>& attributes, void** pHandle)
{
    *pHandle = nullptr;
    if (m_pIoCtx == nullptr)
        return Fail(-ENOTCONN, "write", name);
    SAsyncWrite* write = new SAsyncWrite();
    // No callbacks are given, since WaitWrite blocks on the completion instead.
    int rc = rados_aio_create_completion2(nullptr, nullptr, &write->Completion);
    if (rc < 0) {
        delete write;
        return Fail(rc, "write", name);
    }
    write->Op = rados_create_write_op();
    rados_write_op_write_full(write->Op, static_cast<const char*>(bytes), length);
    for (const auto& attribute : attributes)
        rados_write_op_setxattr(write->Op, attribute.first.c_str(), attribute.second.data(), attribute.second.size());
    rc = rados_aio_write_op_operate(write->Op, IoCtx(m_pIoCtx), write->Completion, name.c_str(), nullptr, 0);
    // The write was not queued, so everything is freed here and *pHandle stays null: there is
    // nothing to wait for.
    if (rc < 0) {
        rados_release_write_op(write->Op);
        rados_aio_release(write->Completion);
        delete write;
        return Fail(rc, "write", name);
    }
    *pHandle = write;
    return CLmError::Success();
}

// Frees the handle on failure as well as success, so it must not be used again. The name serves
// only the error text.
CLmError CKxRadosPool::WaitWrite(void* handle, const std::string& name)
{
    SAsyncWrite* write = static_cast<SAsyncWrite*>(handle);
    rados_aio_wait_for_complete(write->Completion);
    // Must be read before the completion is released below.
    int rc = rados_aio_get_return_value(write->Completion);
    rados_release_write_op(write->Op);
    rados_aio_release(write->Completion);
    delete write;
    return rc < 0 ? Fail(rc, "write", name) : CLmError::Success();
}

// A read may return less than asked, so the loop goes on until the buffer is full or a read gives
// 0, the object's end. With a 10-byte object, offset 4 and length 8, the first read gives 6, the
// next gives 0, and the call succeeds with *pDone 6. After an error *pDone still counts the bytes
// already read.
CLmError CKxRadosPool::Read(const std::string& name, uint64_t offset, void* buffer, size_t length, size_t* pDone)
{
    *pDone = 0;
    if (m_pIoCtx == nullptr)
        return Fail(-ENOTCONN, "read", name);
    char* out = static_cast<char*>(buffer);
    // librados reads at most INT_MAX bytes a call; objects are far smaller.
    while (*pDone < length) {
        int rc = rados_read(IoCtx(m_pIoCtx), name.c_str(), out + *pDone, length - *pDone, offset + *pDone);
        if (rc < 0)
            return Fail(rc, "read", name);
        if (rc == 0)
            break;
        *pDone += static_cast<size_t>(rc);
    }
    return CLmError::Success();
}

CLmError CKxRadosPool::Stat(const std::string& name, uint64_t* pSize)
{
    if (m_pIoCtx == nullptr)
        return Fail(-ENOTCONN, "stat", name);
    time_t mtime = 0;
    int rc = rados_stat(IoCtx(m_pIoCtx), name.c_str(), pSize, &mtime);
    return rc < 0 ? Fail(rc, "stat", name) : CLmError::Success();
}

CLmError CKxRadosPool::GetAttribute(const std::string& name, const std::string& key, std::string* pValue)
{
    if (m_pIoCtx == nullptr)
        return Fail(-ENOTCONN, "attribute read", name);
    // A value longer than 256 bytes fails with -ERANGE rather than being cut.
    char value[256];
    int rc = rados_getxattr(IoCtx(m_pIoCtx), name.c_str(), key.c_str(), value, sizeof(value));
    if (rc < 0)
        return Fail(rc, "attribute read", name);
    // rc is the value's length; it has no terminator and may contain zero bytes.
    pValue->assign(value, static_cast<size_t>(rc));
    return CLmError::Success();
}

CLmError CKxRadosPool::Remove(const std::string& name)
{
    if (m_pIoCtx == nullptr)
        return Fail(-ENOTCONN, "remove", name);
    int rc = rados_remove(IoCtx(m_pIoCtx), name.c_str());
    return rc < 0 ? Fail(rc, "remove", name) : CLmError::Success();
}

CLmError CKxRadosPool::List(std::vector<std::string>* pNames)
{
    pNames->clear();
    if (m_pIoCtx == nullptr)
        return Fail(-ENOTCONN, "listing", "");
    rados_list_ctx_t listing = nullptr;
    int rc = rados_nobjects_list_open(IoCtx(m_pIoCtx), &listing);
    if (rc < 0)
        return Fail(rc, "listing", "");
    for (;;) {
        const char* entry = nullptr;
        rc = rados_nobjects_list_next(listing, &entry, nullptr, nullptr);
        // -ENOENT marks the end of the listing here, not a failure.
        if (rc == -ENOENT) {
            rc = 0;
            break;
        }
        if (rc < 0)
            break;
        // The text belongs to the listing, so it is copied before the next step. Names gathered
        // before an error stay in *pNames.
        pNames->push_back(entry);
    }
    rados_nobjects_list_close(listing);
    return rc < 0 ? Fail(rc, "listing", "") : CLmError::Success();
}

bool CKxRadosPool::IsTransient(const CLmError& error)
{
    // Codes are negative errno values, so the sign is turned back first. ENOTCONN also comes from
    // this class when no pool is open, and then a retry helps only after a new Connect.
    switch (-error.GetErrorCode()) {
    case ETIMEDOUT:
    case ENOTCONN:
    case ECONNREFUSED:
    case ECONNRESET:
    case EAGAIN:
    case ESHUTDOWN:
    case EINTR:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}
