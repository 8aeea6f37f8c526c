// The runtime's variables as one connection reaches them: by a handle it made by name, or by the
// variable's place in the data area (index group 0x4040 and its offset, as the symbol
// description gives it). Each service returns the ADS result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/Faults.h"
#include "sim/Symbols.h"
#include "sim/detail/HandleTable.h"
#include "sim/detail/SessionContext.h"
#include "wire/Frame.h"

namespace tarsen::sim {

class VariableServices {
  public:
    explicit VariableServices(const SessionContext& context) : context_(context) {}

    // A variable that a request reaches, and its type in the program now.
    struct Target {
        VarId id;
        PlcType type;
    };

    // Handle by name (0xF003): the handle of the variable of the name written; 1797 for a read
    // length below 4, 1808 for a name the program does not have.
    std::int32_t handleByName(const ads::frame::ReadWriteRequest& request, std::uint32_t& handle);
    // A value by handle (0xF005) or by place (0x4040): exactly the size of the variable's type.
    std::int32_t read(const ads::frame::ReadRequest& request, ProcessImage::Value& value);
    std::int32_t write(const ads::frame::WriteRequest& request);
    // Release handle (0xF006): 4 bytes, the handle.
    std::int32_t release(const ads::frame::WriteRequest& request);
    // The variable that `group` (0xF005 or 0x4040) and `offset` name: 1808 or 1809 for a handle
    // not held or stale, 1795 for an offset where no variable starts, 1794 for another group.
    // With `kind`, a code forced for it (or for the variable) instead.
    std::int32_t resolve(std::uint32_t group, std::uint32_t offset, std::optional<RequestKind> kind,
                         Target& target) const;

    // The variable of a handle held and made since the runtime's last restart or new program.
    std::optional<VarId> byHandle(std::uint32_t handle) const;
    // The name of that variable as the program has it now, for the log.
    std::optional<std::string> nameOfHandle(std::uint32_t handle) const;
    void clear() { handles_.clear(); }
    // Safe to call from other threads.
    std::size_t handleCount() const noexcept { return handles_.count(); }

  private:
    const SessionContext& context_;
    HandleTable handles_;
};

}  // namespace tarsen::sim
