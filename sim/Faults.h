// Faults that tests switch on in a running virtual PLC, and the events of a PLC's life (a restart
// of its runtime, config mode, STOP, a silent line). Thread-safe; all off by default.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sim/Symbols.h"

namespace tarsen::sim {

// The kinds of request that a forced status code can target.
enum class RequestKind : std::uint8_t {
    HandleByName,    // ReadWrite on 0xF003
    ReadValue,       // Read on 0xF005
    WriteValue,      // Write on 0xF005
    ReleaseHandle,   // Write on 0xF006
    ReadState,       // of the runtime (port 851)
    ReadDeviceInfo,  // of the runtime (port 851)
    SymbolInfo,      // ReadWrite on 0xF009
    SymbolUpload,    // Read on 0xF00B, 0xF00C and 0xF00F
    SymbolVersion,   // Read on 0xF008, and notifications on it
};

inline constexpr std::size_t kRequestKindCount = 9;

// The longest name a variable may be given; PLC identifiers are far shorter.
inline constexpr std::size_t kMaxSymbolNameLength = 255;
// The symbol version of the program the virtual PLC starts with.
inline constexpr std::uint8_t kFirstSymbolVersion = 1;

// The PLC program as the faults make it of the one declared: each variable's name and type, and
// whether it is hidden (not found by name, not in the symbol upload).
struct ProgramShape {
    std::array<std::string, kVariableCount> names;
    std::array<PlcType, kVariableCount> types{};
    std::array<bool, kVariableCount> hidden{};
};

class Faults {
  public:
    // The hooks below that name a variable take its name as the PLC has it now (after a rename)
    // or as it is declared, in any case.

    // The symbol is no longer found by name (1808). False when the name is not a variable.
    bool hideSymbol(std::string_view name);
    bool hidden(VarId id) const;

    // The program declares the variable with another type: its symbol description says so, and
    // a value of another size is refused (1797), also for handles made before. False when the
    // name is not a variable.
    bool setSymbolType(std::string_view symbol, PlcType type);
    PlcType symbolType(VarId id) const;
    std::array<PlcType, kVariableCount> symbolTypes() const;
    // The program has the variable under `newName` (up to kMaxSymbolNameLength printable
    // characters, no space): the old name is not found any more (1808). False when `symbol` is
    // not a variable, or `newName` is not such a name or is the name of another variable.
    bool renameSymbol(std::string_view symbol, std::string_view newName);
    // The variable's name as the program has it now.
    std::string symbolName(VarId id) const;
    // The variable of a name as the program has it now (in any case, up to its first NUL),
    // hidden or not.
    std::optional<VarId> findByName(std::string_view name) const;
    ProgramShape program() const;

    // Every request on the symbol (by name or by a handle of it) is refused with `code` instead
    // of being carried out. False when the name is not a variable.
    bool forceStatus(std::string_view symbol, std::int32_t code);
    // Every request of the kind is refused with `code` instead of being carried out.
    void forceStatus(RequestKind kind, std::int32_t code);
    // The code a request is to be refused with: the kind's first, else the symbol's.
    std::optional<std::int32_t> forcedStatus(RequestKind kind, std::optional<VarId> symbol) const;

    // Each reply is sent this long after its request was handled.
    void setReplyDelay(std::chrono::milliseconds delay);
    std::chrono::milliseconds replyDelay() const;

    // Each notification sample of a REAL variable carries `bytes` bytes (1 to 8) instead of its
    // four: the value cut short, or followed by zeros, as a PLC whose program declares another
    // type would send it. Nothing: four again. False for another width; the width stays.
    bool setRealSampleWidth(std::optional<std::uint32_t> bytes);
    std::optional<std::uint32_t> realSampleWidth() const;

    // Each connection answers `frames` frames and is closed, unanswered, on the next one.
    void closeConnectionsAfter(std::optional<std::size_t> frames);
    std::optional<std::size_t> closeAfter() const;

    // Requests to the runtime are taken and never answered (a stalled PLC); the router's own
    // commands are still answered.
    void stallRuntime(bool stalled);
    bool runtimeStalled() const;

    // ---- The PLC's life ----
    // The runtime restarts with its program loaded anew: handles made before answer 1809
    // (symbol version invalid) and every notification is dropped; new handles work at once.
    void restartRuntime();
    // A new PLC program is loaded (a download): the symbol version goes up by one (after 255
    // comes 0), and as at a restart handles made before answer 1809 and every notification on a
    // variable is dropped; a notification on the symbol version sends the new one.
    void downloadProgram();
    std::uint8_t symbolVersion() const;
    // Counts the restarts, downloads and switches to config mode; a handle or a notification
    // belongs to the count it was made in.
    std::uint64_t runtimeGeneration() const;
    std::uint64_t restartCount() const;
    std::uint64_t downloadCount() const;

    // The PLC system goes to config mode for `duration`: its router closes every connection at
    // the switch and then accepts again; requests to the runtime's port get the router's AMS
    // error 6 (target port not found), and ReadState of the system service (port 10000) says 15.
    // Back in RUN the runtime answers again, as after a restart (handles made before: 1809).
    void enterConfigMode(std::chrono::milliseconds duration);
    bool inConfigMode() const;
    // Counts the switches to config mode, so that the server closes what was open at each.
    std::uint64_t configModeCount() const;

    // The runtime goes to STOP, for `duration` or (without one) until resumeRuntime(): ReadState
    // gives 6, writes to the stage's variables answer 1810, and the stage does not move.
    void stopRuntime(std::optional<std::chrono::milliseconds> duration = std::nullopt);
    void resumeRuntime();
    bool runtimeStopped() const;

    // The line goes silent for `duration`, as a pulled cable: what arrives is taken and dropped,
    // unanswered and never answered later; nothing is sent and no connection is closed.
    void silenceLine(std::chrono::milliseconds duration);
    bool lineSilent() const;

    // Switches every fault off, gives every variable its declared name and type back, and ends
    // config mode, STOP and a silent line (restarts and downloads stay counted).
    void clear();

  private:
    // Under mutex_: the variable of a name as the program has it now.
    std::optional<VarId> currentlyNamed(std::string_view name) const;
    // Under mutex_: the variable a hook names, by its name now or as declared.
    std::optional<VarId> named(std::string_view name) const;

    mutable std::mutex mutex_;
    std::array<bool, kVariableCount> hidden_{};
    std::array<std::optional<PlcType>, kVariableCount> types_{};
    std::array<std::string, kVariableCount> names_{};  // empty: the declared name
    std::array<std::optional<std::int32_t>, kVariableCount> bySymbol_{};
    std::array<std::optional<std::int32_t>, kRequestKindCount> byKind_{};
    std::chrono::milliseconds replyDelay_{0};
    std::optional<std::uint32_t> realSampleWidth_;
    std::optional<std::size_t> closeAfter_;
    bool stalled_ = false;
    std::uint64_t restarts_ = 0;
    std::uint64_t downloads_ = 0;
    std::uint64_t configModes_ = 0;
    // When config mode, STOP and the silent line end; time_point::max() for a STOP without end.
    std::optional<std::chrono::steady_clock::time_point> configUntil_;
    std::optional<std::chrono::steady_clock::time_point> stoppedUntil_;
    std::optional<std::chrono::steady_clock::time_point> silentUntil_;
};

}  // namespace tarsen::sim
