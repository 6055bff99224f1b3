// Links against the installed library and turns a status into the boundary
// error a public call returns.
#include <cstdio>

#include "ZOZ/RpStore/Status.h"

int main()
{
    CStatus status;
    status.Set(RPS_NOT_FOUND);
    CLmError error = ConvertToLmError(status);
    std::printf("%s -> %d\n", status.ToStr().c_str(), error.GetErrorCode());
    return error.GetErrorCode() == -static_cast<int>(RPS_NOT_FOUND) ? 0 : 1;
}
