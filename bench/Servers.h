// The servers the benchmarks run against, each started in this process on a free loopback port
// and stopped when the object goes: the virtual PLC, and a bare responder that answers without
// doing any work (to tell the router client's cost from the virtual PLC's).
#pragma once

#include <cstdint>

#include "bench/BareResponder.h"

namespace tarsen::bench {

struct Bare {
    static constexpr const char* kName = "bare";
    BareResponder responder;
    bool running() const noexcept { return responder.listening(); }
    std::uint16_t port() const noexcept { return responder.port(); }
};

}  // namespace tarsen::bench
