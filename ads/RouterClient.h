// The six synchronous calls through which the link reaches the PLC.
#pragma once

#include <cstdint>

#include "ads/Ams.h"
#include "ads/Status.h"

namespace tarsen::ads {

// A client of an ADS router. Every call is synchronous and returns a status code (see
// ads/Status.h), except AdsPortOpen, which returns the AMS port it opened, or 0 when none.
// A call never throws because of the link. `addr` may be null: the request is then not
// sent and the result is a status code other than 0.
class RouterClient {
  public:
    virtual ~RouterClient() = default;

    virtual std::int32_t AdsPortOpen() = 0;
    virtual std::int32_t AdsPortClose() = 0;
    virtual std::int32_t AdsGetLocalAddress(AmsAddr* addr) = 0;
    virtual std::int32_t AdsSyncReadReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                        std::uint32_t indexOffset, std::uint32_t length,
                                        void* data) = 0;
    virtual std::int32_t AdsSyncWriteReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                         std::uint32_t indexOffset, std::uint32_t length,
                                         const void* data) = 0;
    virtual std::int32_t AdsSyncReadWriteReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                             std::uint32_t indexOffset, std::uint32_t readLength,
                                             void* readData, std::uint32_t writeLength,
                                             const void* writeData) = 0;

  protected:
    RouterClient() = default;
    RouterClient(const RouterClient&) = default;
    RouterClient& operator=(const RouterClient&) = default;
};

}  // namespace tarsen::ads
