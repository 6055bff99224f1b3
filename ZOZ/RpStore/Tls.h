// A thread-local slot holding one pointer per thread.
#pragma once

#include <cstdint>

class CTls {
public:
    CTls() = default;
    ~CTls() { DeInitialize(); }
    CTls(const CTls&) = delete;
    CTls& operator=(const CTls&) = delete;

    // Creates the key once; a second call does nothing.
    void Initialize();
    void DeInitialize();
    // -1 when not initialized, else stores the pointer and returns 0.
    int SetData(void* data);
    // Null when not initialized, else the calling thread's pointer.
    void* GetData() const;

private:
    int32_t m_iTls = -1;
    bool m_bInitialized = false;
};
