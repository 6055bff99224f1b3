/*
 * Runs a worker thread around a message queue counted by a semaphore. Start creates the thread and
 * blocks on an event until Run has stored the result of OnStart in m_StartStatus; after a success
 * the loop takes one message per semaphore count. Stop goes through the same queue, so messages
 * queued before it are handled first unless a hook ends the loop earlier.
 */
#include "ZOZ/RpStore/Thread.h"

#include <cstring>

CThread::CThread(const char* name) : m_MsgSem(0), m_pLogger(CLogger::Get())
{
    std::strncpy(m_Name, name ? name : "", sizeof(m_Name) - 1);
    // strncpy writes no terminator after a name of 63 or more characters.
    m_Name[sizeof(m_Name) - 1] = '\0';
    m_IdleTimeoutMs = -1;
}

CThread::~CThread()
{
    delete m_pStartEvent;
}

bool CThread::ShouldQuit()
{
    return m_bShouldQuit;
}

CStatus CThread::OnStart()
{
    return CStatus();
}

CStatus CThread::OnStop()
{
    m_bShouldQuit = true;
    return CStatus();
}

CStatus CThread::OnIdle()
{
    return CStatus();
}

CStatus CThread::OnMsg(const MessagePtr&)
{
    return CStatus();
}

CStatus CThread::Initialize()
{
    return CStatus();
}

CStatus CThread::Start(void* arg)
{
    if (m_bStarted)
        return CStatus();
    // OnStop leaves this true after an earlier run; uncleared, a restarted worker would leave its
    // loop before its first message.
    m_bShouldQuit = false;
    m_pArg = arg;
    m_pStartEvent = new KxEvent(true);
    if (m_Thread.createThread(&CThread::RunStatic, this) < 0) {
        RPS_LOG(1, "Start", "Failed to start thread [%s]. this ptr [%p]", m_Name, static_cast<void*>(this));
        delete m_pStartEvent;
        m_pStartEvent = nullptr;
        return CStatus(RPS_FAILED);
    }
    m_pStartEvent->wait(4294967295u);
    CStatus status = m_StartStatus.Clone();
    delete m_pStartEvent;
    m_pStartEvent = nullptr;
    if (status.Ok()) {
        m_bStarted = true;
        return CStatus();
    }
    RPS_LOG(1, "Start", "Unable to start thread [%s]. this ptr [%p]", m_Name, static_cast<void*>(this));
    // Run has returned without entering its loop or calling OnStop. m_bStarted is still false, so
    // a later Stop would not join this thread.
    m_Thread.joinThread(nullptr);
    return status;
}

CStatus CThread::Stop()
{
    // A worker whose loop ended through a failing hook still counts as started, so Stop has to
    // join it before Start creates a new thread.
    if (!m_bStarted)
        return CStatus();
    RPS_LOG(1, "Stop", "Signaling [%s] to stop.", m_Name);
    SubmitMessage(MessagePtr(new SMessage(MSG_STOP)));
    RPS_LOG(1, "Stop", "Waiting for [%s] to exit.", m_Name);
    m_Thread.joinThread(nullptr);
    m_bStarted = false;
    RPS_LOG(1, "Stop", "Wait completed.");
    return CStatus();
}

void CThread::SubmitMessage(const MessagePtr& message)
{
    {
        KxCriticalSectionLock lock(m_MsgCs);
        m_Messages.push_back(message);
    }
    // Released after the push, so the woken worker finds the message in the list.
    m_MsgSem.release(1);
}

int CThread::RunStatic(void* self)
{
    CThread* thread = static_cast<CThread*>(self);
    KxThread::setCurrentThreadName(thread->m_Name);
    CLogger::Get()->RegisterThread();
    thread->Run();
    CLogger::Get()->UnRegisterThread();
    return 0;
}

void CThread::Run()
{
    RPS_LOG(1, "Run", "%s Started", m_Name);
    CStatus status = OnStart();
    if (!status.Ok()) {
        RPS_LOG(1, "Run", "Thread init failure. Status [%s]", status.ToStr().c_str());
        m_StartStatus = status;
        m_pStartEvent->set();
        return;
    }
    m_StartStatus.Clear();
    m_pStartEvent->set();

    for (;;) {
        if (ShouldQuit())
            break;
        // A negative time-out such as -1 waits without limit; 5000 is passed on as it is, and
        // OnIdle runs when that wait ends without a message.
        uint32_t waitMs = m_IdleTimeoutMs < 0 ? KX_INFINITE : static_cast<uint32_t>(m_IdleTimeoutMs);
        if (!m_MsgSem.wait(waitMs)) {
            if (!OnIdle().Ok())
                break;
            continue;
        }
        MessagePtr message;
        {
            KxCriticalSectionLock lock(m_MsgCs);
            if (m_Messages.empty())
                continue;
            message = m_Messages.front();
            m_Messages.pop_front();
        }
        if (message->Type == MSG_STOP)
            break;
        if (!OnMsg(message).Ok())
            break;
    }
    OnStop();  // result ignored: the worker ends either way
    RPS_LOG(1, "Run", "%s Stopped", m_Name);
}
