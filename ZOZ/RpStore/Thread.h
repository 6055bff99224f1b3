// CThread: the base of the library's long-lived worker threads. A worker
// waits on a message queue with an idle time-out and calls its hooks:
// OnStart once, OnIdle on a time-out, OnMsg per message, OnStop at the end.
#pragma once

#include <cstdint>
#include <list>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"

class CThread {
public:
    // Message types: 1 stops the worker; the others are the subclass's.
    static const int32_t MSG_STOP = 1;

    struct SMessage {
        SMessage(int32_t type = 0, int32_t param = 0, KxEvent* doneEvent = nullptr)
            : Type(type), Param(param), pDoneEvent(doneEvent) {}
        ~SMessage() { delete pDoneEvent; }
        SMessage(const SMessage&) = delete;
        SMessage& operator=(const SMessage&) = delete;

        int32_t Type;
        int32_t Param;
        KxEvent* pDoneEvent;  // owned; null when the sender does not wait
    };
    typedef boost::shared_ptr<SMessage> MessagePtr;

    // The name is cut to 63 characters.
    explicit CThread(const char* name);
    // Not virtual: subclasses are destroyed through their own type. The
    // owner stops the worker before destroying it.
    ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // The worker loop; subclasses may wrap it and call CThread::Run inside.
    virtual void Run();
    virtual bool ShouldQuit();
    virtual CStatus OnStart();
    virtual CStatus OnStop();
    virtual CStatus OnIdle();
    virtual CStatus OnMsg(const MessagePtr& message);
    virtual CStatus Initialize();
    // Starts the worker and returns once OnStart has run, with its status.
    // Success without doing anything when already started.
    virtual CStatus Start(void* arg);
    // Sends a stop message and joins; always succeeds.
    virtual CStatus Stop();

    // Queues a message for the worker; any thread may call it.
    void SubmitMessage(const MessagePtr& message);
    bool Started() const { return m_bStarted; }
    // The platform id of the worker thread.
    KxThreadId GetId() const { return m_Thread.getThreadID(); }
    const char* GetName() const { return m_Name; }

protected:
    static int RunStatic(void* self);

    std::list<MessagePtr> m_Messages;  // guarded by m_MsgCs
    KxSemaphore m_MsgSem;
    KxCriticalSection m_MsgCs;
    void* m_pArg = nullptr;
    char m_Name[64];
    KxThread m_Thread;
    bool m_bStarted = false;
    bool m_bShouldQuit = false;  // touched by the worker, and by Start before the worker exists
    KxEvent* m_pStartEvent = nullptr;
    CStatus m_StartStatus;  // written by the worker before it sets the start event
    int32_t m_IdleTimeoutMs = -1;
    CLogger* m_pLogger;
};
