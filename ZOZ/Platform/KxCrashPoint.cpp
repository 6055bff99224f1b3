#include "ZOZ/Platform/KxCrashPoint.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

const char* const kNames[KXCP_COUNT] = {
#define KX_CRASH_POINT_NAME(id, name) name,
    KX_CRASH_POINT_LIST(KX_CRASH_POINT_NAME)
#undef KX_CRASH_POINT_NAME
};

std::atomic<uint32_t> g_Hit{0};     // the pass that ends the process
std::atomic<uint32_t> g_Passes{0};  // passes of the armed point so far
std::atomic<CKxCrashPoint::BeforeExitFn> g_BeforeExit{nullptr};

#ifdef RPSTORE_CRASH_POINTS
const bool kCompiled = true;
#else
const bool kCompiled = false;
#endif

// The environment's point, armed once when the library is loaded, before any
// thread of it runs.
struct EnvironmentArming {
    EnvironmentArming()
    {
        const char* setting = std::getenv("RPSTORE_CRASH_POINT");
        if (setting != nullptr && *setting != '\0' && !CKxCrashPoint::Arm(setting))
            std::fprintf(stderr, "Cannot arm crash point [%s]: unknown name, bad hit number or not compiled in\n",
                         setting);
    }
};

}  // namespace

std::atomic<int> CKxCrashPoint::s_Armed{0};

namespace {
EnvironmentArming g_EnvironmentArming;
}  // namespace

bool CKxCrashPoint::Compiled() { return kCompiled; }

std::vector<std::string> CKxCrashPoint::Names() { return std::vector<std::string>(kNames, kNames + KXCP_COUNT); }

const char* CKxCrashPoint::Name(KxCrashPointId id)
{
    return id >= 0 && id < KXCP_COUNT ? kNames[id] : "";
}

bool CKxCrashPoint::Find(const std::string& name, KxCrashPointId* pId)
{
    for (int i = 0; i < KXCP_COUNT; ++i) {
        if (name == kNames[i]) {
            *pId = static_cast<KxCrashPointId>(i);
            return true;
        }
    }
    return false;
}

bool CKxCrashPoint::Arm(KxCrashPointId id, uint32_t hit)
{
    if (!kCompiled || hit == 0 || id < 0 || id >= KXCP_COUNT)
        return false;
    // Disarmed while the counts change, so that a thread passing the point
    // meanwhile never sees the new point with the old counts.
    s_Armed.store(0);
    g_Passes.store(0);
    g_Hit.store(hit);
    s_Armed.store(static_cast<int>(id) + 1);
    return true;
}

bool CKxCrashPoint::Arm(const std::string& setting)
{
    std::string name = setting;
    uint32_t hit = 1;
    size_t colon = setting.find(':');
    if (colon != std::string::npos) {
        name = setting.substr(0, colon);
        std::string number = setting.substr(colon + 1);
        char* end = nullptr;
        unsigned long value = std::strtoul(number.c_str(), &end, 10);
        if (number.empty() || *end != '\0' || value == 0 || value > 0xFFFFFFFFul)
            return false;
        hit = static_cast<uint32_t>(value);
    }
    KxCrashPointId id;
    return Find(name, &id) && Arm(id, hit);
}

void CKxCrashPoint::Disarm()
{
    s_Armed.store(0);
    g_Passes.store(0);
}

uint32_t CKxCrashPoint::Passes() { return g_Passes.load(); }

void CKxCrashPoint::SetBeforeExit(BeforeExitFn fn) { g_BeforeExit.store(fn); }

void CKxCrashPoint::Reached(KxCrashPointId id)
{
    if (s_Armed.load() != static_cast<int>(id) + 1)
        return;
    if (g_Passes.fetch_add(1) + 1 == g_Hit.load()) {
        if (BeforeExitFn fn = g_BeforeExit.load())
            fn();
        // Like a crash: no destructor, no atexit handler, no buffered output
        // (stdio included) is flushed; what the process wrote with write(2)
        // stays in the page cache, as it does when a process dies.
        _exit(EXIT_CODE);
    }
}
