/*
 * Adds up timings per operation. A thread times one sample in a local CCounter, without a lock;
 * CCounters then merges the finished sample into the shared counter of that id under m_Cs. Log
 * writes the totals out and starts them over, so its figures cover the time since the last Log or
 * Reset.
 */
#include "ZOZ/RpStore/Counters.h"

namespace {
// Indexed by CounterId, so the order must follow the enum. A name too few would still compile and
// leave a null pointer, which the constructor would assign to a std::string.
const char* const s_CounterNames[CCounters::COUNTER_COUNT] = {
    "VmRp Write Speed",
    "VmRp Rp Create",
    "VmRp CheckPt",
    "Rp Get Cluster",
    "Rp Save Cluster",
    "Rp Write Jrnl",
    "Rp Flush Jrnl",
    "Journal Open File",
    "Journal Write",
    "Journal Read",
    "Journal Flush",
    "Journal Flush File",
    "Journal Read Crc",
    "Journal Write Crc",
    "DB Begin",
    "DB Commit",
    "DB Compile",
    "DB Vacuum",
    "DB Insert RP",
    "DB Get RP",
    "DB Update RP",
    "DB Delete RP",
    "DB GetFirstRP",
    "DB GetNextRP",
    "DB Insert Cluster",
    "DB Get Cluster",
    "DB Update Cluster",
    "DB Delete Cluster",
    "DB GetFirst Cluster",
    "DB GetNext Cluster",
    "DB Insert Disk",
    "DB Get Disk",
    "DB Update Disk",
    "DB Delete Disk",
    "DB GetFirst Disk",
    "DB GetNext Disk",
    "DB Insert Prop",
    "DB Get Prop",
    "DB Update Prop",
    "DB Delete Prop",
    "DB GetFirst Prop",
    "DB GetNext Prop",
    "DB Insert VMConfig",
    "DB Get VMConfig",
    "DB Delete VMConfig",
    "DB Recover VMConfig",
    "DB Is VMConfigs Table Present",
};
}  // namespace

void CCounter::Start()
{
    // A second Start keeps the first start time, so the sample spans from the first call.
    if (m_bStarted)
        return;
    StartTime = std::chrono::system_clock::now();
    m_bStarted = true;
}

void CCounter::Stop(uint64_t bytes)
{
    if (!m_bStarted)
        return;
    Time += std::chrono::duration<double>(std::chrono::system_clock::now() - StartTime).count();
    Bytes += bytes;
    ++Samples;
    m_bStarted = false;
}

void CCounter::Reset()
{
    Time = 0;
    Bytes = 0;
    Samples = 0;
    m_bStarted = false;
}

CCounter& CCounter::operator+=(const CCounter& other)
{
    Time += other.Time;
    Bytes += other.Bytes;
    Samples += other.Samples;
    return *this;
}

CCounters::CCounters() : m_pLogger(CLogger::Get())
{
    for (int i = 0; i < COUNTER_COUNT; ++i)
        m_Counters[i].Name = s_CounterNames[i];
}

const char* CCounters::GetName(CounterId id)
{
    return id >= 0 && id < COUNTER_COUNT ? s_CounterNames[id] : "";
}

void CCounters::Add(CounterId id, CCounter& counter, uint64_t bytes)
{
    // Stopped before m_Cs is taken, so that waiting for the lock is not counted as operation time.
    counter.Stop(bytes);
    if (id < 0 || id >= COUNTER_COUNT)
        return;
    KxCriticalSectionLock lock(m_Cs);
    m_Counters[id] += counter;
}

void CCounters::Log()
{
    KxCriticalSectionLock lock(m_Cs);
    for (int i = 0; i < COUNTER_COUNT; ++i) {
        CCounter& counter = m_Counters[i];
        if (counter.Samples == 0)
            continue;
        if (counter.Bytes != 0) {
            // 10485760 bytes in 2 seconds give 5 MB/s; a zero time gives 0 instead of dividing by
            // it.
            double speed = counter.Time == 0 ? 0 : static_cast<double>(counter.Bytes) / (1048576.0 * counter.Time);
            RPS_LOG(1, "Log", "Counter [%s], Bytes [%llu], Time [%f], Samples [%llu], Speed [%f] MB/s",
                    counter.Name.c_str(), static_cast<unsigned long long>(counter.Bytes), counter.Time,
                    static_cast<unsigned long long>(counter.Samples), speed);
        } else {
            double rate = counter.Time == 0 ? 0 : static_cast<double>(counter.Samples) / counter.Time;
            // Samples is not 0 here because empty counters were skipped above. Four samples in 2
            // seconds give rate 2 and average 0.5.
            double average = counter.Time / static_cast<double>(counter.Samples);
            RPS_LOG(1, "Log", "Counter [%s], Time [%f], Samples [%llu], Rate [%f] Samples/Sec, Avg [%f] Sec/Sample",
                    counter.Name.c_str(), counter.Time, static_cast<unsigned long long>(counter.Samples), rate, average);
        }
        counter.Reset();
    }
}

void CCounters::Reset()
{
    KxCriticalSectionLock lock(m_Cs);
    for (auto& counter : m_Counters)
        counter.Reset();
}

CCounter CCounters::Get(CounterId id)
{
    KxCriticalSectionLock lock(m_Cs);
    CCounter copy;
    if (id >= 0 && id < COUNTER_COUNT)
        copy += m_Counters[id];
    // operator+= leaves the name alone, so it is set here. An id out of range gives zero totals
    // and an empty name.
    copy.Name = GetName(id);
    return copy;
}
