#include "link/AdsWrapper.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "ads/TcpRouterClient.h"
#include "link/RealFormat.h"
#include "link/detail/PlcVariables.h"

namespace tarsen {

static_assert(
    std::endian::native == std::endian::little,
    "values go to the PLC as the bytes of the host's own fields, least significant first");

namespace {

constexpr auto kMessagePause = std::chrono::milliseconds(150);

// A plain sleep wakes a little late every time (timer slack, wake-up latency), and Open pauses
// twelve times. So the pause sleeps until shortly before its end and yields for the rest: it
// never ends early, and it ends on time unless the sleep itself overran the margin.
constexpr auto kWakeUpMargin = std::chrono::microseconds(1000);

void pauseFor(std::chrono::steady_clock::duration pause) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + pause;
    std::this_thread::sleep_until(end - kWakeUpMargin);
    while (Clock::now() < end) std::this_thread::yield();
}

std::string withCode(std::string_view text, std::int32_t code) {
    std::string out;
    out.reserve(text.size() + 12);
    out.append(text);
    out += std::to_string(code);
    return out;
}

}  // namespace

// Every text that the link raises is fixed to the letter, blanks and line feeds included, for
// hosts match on them: the left jog's own target text ("ErrorID.\n ErrorID:"), the blank before
// the colon of SavePos1's read text, and the double blank and the " , " in the texts of Open and
// Close are meant as they stand.

// One row of the PLC symbol set: a variable that the operations address, and its handle field.
struct AdsWrapper::Symbol {
    std::string_view name;
    std::uint32_t AdsWrapper::*handle;
};

namespace {
namespace row = detail::row;
constexpr std::string_view nameOf(std::size_t plcRow) {
    return detail::kPlcVariables[plcRow].name;
}
}  // namespace

// In the order in which Open creates the handles: the order of the PLC's table.
const AdsWrapper::Symbol AdsWrapper::kSymbols[11] = {
    {nameOf(row::Up), &AdsWrapper::h_bArrowTop},
    {nameOf(row::Down), &AdsWrapper::h_bArrowBottom},
    {nameOf(row::Left), &AdsWrapper::h_bArrowLeft},
    {nameOf(row::Right), &AdsWrapper::h_bArrowRight},
    {nameOf(row::SaveAsPin1), &AdsWrapper::h_bSaveAsPin1},
    {nameOf(row::SaveAsOpposite), &AdsWrapper::h_bSaveAsOpposite},
    {nameOf(row::PositionX), &AdsWrapper::h_fPin1_X},
    {nameOf(row::PositionY), &AdsWrapper::h_fPin1_Y},
    {nameOf(row::OppositeX), &AdsWrapper::h_fOpp_X},
    {nameOf(row::OppositeY), &AdsWrapper::h_fOpp_Y},
    {nameOf(row::Target), &AdsWrapper::h_TargetPosition},
};

namespace {
// Open raises this, followed by the row's name, before each row's handle request but the first.
constexpr const char* kHandleProgress = "Create handles to PLC variables: \n";
}  // namespace

// Creation order with the two X flags swapped: X forward is released before X backward.
const int AdsWrapper::kReleaseOrder[11] = {0, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10};

// A jog command writes TargetPosition, then, once the PLC took it, TRUE to its move flag.
struct AdsWrapper::JogCommand {
    Variable<bool> flag;
    const char* targetText;  // raised when the target write fails, before the code
    const char* flagText;    // raised when the flag write fails, before the code
};

namespace {
constexpr const char* kTargetText =
    "ADS communication error: Not able to write into the PLC variable "
    "GVL_VISU.grTargetPosition, ErrorID ";
}  // namespace

const AdsWrapper::JogCommand AdsWrapper::kJogs[4] = {
    {{&AdsWrapper::h_bArrowTop, &AdsWrapper::m_bArrowTop},
     kTargetText,
     "ADS communication error: Not able to write into the PLC variable GVL_VISU.gbMoveY_FW, "
     "ErrorID "},
    {{&AdsWrapper::h_bArrowBottom, &AdsWrapper::m_bArrowBottom},
     kTargetText,
     "ADS communication error: Not able to write into the PLC variable GVL_VISU.gbMoveY_BW, "
     "ErrorID "},
    {{&AdsWrapper::h_bArrowLeft, &AdsWrapper::m_bArrowLeft},
     "ADS communication error: Not able to write into the PLC variable "
     "GVL_VISU.grTargetPosition, ErrorID.\n ErrorID:",
     "ADS communication error: Not able to write into the PLC variable GVL_VISU.gbMoveX_BW, "
     "ErrorID "},
    {{&AdsWrapper::h_bArrowRight, &AdsWrapper::m_bArrowRight},
     kTargetText,
     "ADS communication error: Not able to write into the PLC variable GVL_VISU.gbMoveX_FW, "
     "ErrorID "},
};

// A teach command reads X and Y and shows them, then writes TRUE to its save flag.
struct AdsWrapper::TeachCommand {
    Variable<bool> flag;
    Variable<float> x;
    Variable<float> y;
    const char* readText;    // raised when a read fails, before the code
    const char* successEnd;  // ends the text that shows the position
    const char* writeText;   // raised when the flag write fails, before the code
};

const AdsWrapper::TeachCommand AdsWrapper::kTeaches[2] = {
    {{&AdsWrapper::h_bSaveAsPin1, &AdsWrapper::m_bSaveAsPin1},
     {&AdsWrapper::h_fPin1_X, &AdsWrapper::m_fPin1_X},
     {&AdsWrapper::h_fPin1_Y, &AdsWrapper::m_fPin1_Y},
     "ADS communication error : Not able to read the PLC variable GVL_VISU.grPosPin1X / "
     "GVL_VISU.grPosPin1Y, ErrorID ",
     "\n will be saved as Pin1 Position",
     "ADS communication error: Not able to write into the PLC variable "
     "GVL_VISU.gbSavePosAsPin1, ErrorID "},
    {{&AdsWrapper::h_bSaveAsOpposite, &AdsWrapper::m_bSaveAsOpposite},
     {&AdsWrapper::h_fOpp_X, &AdsWrapper::m_fOpp_X},
     {&AdsWrapper::h_fOpp_Y, &AdsWrapper::m_fOpp_Y},
     "ADS communication error: Not able to read the PLC variable GVL_VISU.grPosOpoPin1X / "
     "GVL_VISU.grPosOpoPin1Y, ErrorID ",
     "\n will be saved as Opposite Position",
     "ADS communication error: Not able to write into the PLC variable "
     "GVL_VISU.gbSavePosAsOpposite, ErrorID "},
};

AdsWrapper::AdsWrapper()
    : ownedRouter_(std::make_unique<ads::TcpRouterClient>()), router_(*ownedRouter_) {}

AdsWrapper::AdsWrapper(ads::RouterClient& router) : router_(router) {}

AdsWrapper::~AdsWrapper() {
    const std::lock_guard operation(operationLock_);
    if (released_) return;
    try {
        Finalize();
    } catch (...) {
        // A subscriber threw during the destructor's Close. That Close ends there; a
        // destructor has nobody to hand the exception to.
    }
}

// ---- properties -----------------------------------------------------------------------------

std::int32_t AdsWrapper::get_Port() const {
    return _port;
}
void AdsWrapper::set_Port(std::int32_t value) {
    _port = value;
}
float AdsWrapper::get_TargetPosition() const {
    return m_TargetPosition;
}
void AdsWrapper::set_TargetPosition(float value) {
    m_TargetPosition = value;
}

// ---- notifications --------------------------------------------------------------------------

void AdsWrapper::add_Error(ErrorDelegate value) {
    errorSubscribers_.add(std::move(value));
}
void AdsWrapper::remove_Error(ErrorDelegate value) {
    errorSubscribers_.remove(value);
}
void AdsWrapper::add_Message(MessageDelegate value) {
    messageSubscribers_.add(std::move(value));
}
void AdsWrapper::remove_Message(MessageDelegate value) {
    messageSubscribers_.remove(value);
}

Subscription AdsWrapper::subscribeError(ErrorDelegate value) {
    return errorSubscribers_.subscribe(std::move(value));
}
Subscription AdsWrapper::subscribeMessage(MessageDelegate value) {
    return messageSubscribers_.subscribe(std::move(value));
}

void AdsWrapper::raise_Error(AdsWrapper& sender, const std::string& text) {
    errorSubscribers_.raise(sender, text);
}

void AdsWrapper::raise_Message(AdsWrapper& sender, const std::string& text) {
    messageSubscribers_.raise(sender, text);
}

void AdsWrapper::OnError(const std::string& errorString) {
    raise_Error(*this, errorString);
}

void AdsWrapper::OnMessage(const std::string& errorString) {
    raise_Message(*this, errorString);
    pauseFor(kMessagePause);
}

// ---- life cycle -----------------------------------------------------------------------------

bool AdsWrapper::Open() {
    const std::lock_guard operation(operationLock_);
    OnMessage("Open the communication port for the SPS (Runtime system 1).");
    pAddr = std::make_unique<ads::AmsAddr>();  // frees the block of an earlier Open
    router_.AdsPortOpen();                     // a port that did not open shows in later codes

    const std::int32_t addressStatus = router_.AdsGetLocalAddress(pAddr.get());
    if (addressStatus != ads::status::NoError) {
        OnError(withCode("ADS communication error:  \nNot able to get the AmsNetId.\n ErrorID:",
                         addressStatus));
    }
    // A subscriber of that Error may have run Close (or Dispose), which dropped the block: the
    // handle requests then go without an address, as every request does while none is held.
    if (pAddr) pAddr->port = static_cast<std::uint16_t>(_port);

    bErr = false;
    std::int32_t lastFailure = ads::status::NoError;
    OnMessage("Create handles to PLC variables.");  // stands before row 1's request
    for (const Symbol& row : kSymbols) {
        if (&row != &kSymbols[0]) OnMessage(kHandleProgress + std::string(row.name));
        noteInBatch(createHandle(row), lastFailure);
    }
    const bool allHandles = !bErr;
    reportBatch("ADS communication error:  \nNot able to create at least one handle , ErrorID ",
                lastFailure);
    return allHandles;
}

bool AdsWrapper::Close() {
    const std::lock_guard operation(operationLock_);
    OnMessage("Release the handles of the SPS variables.");
    // An Open that a throwing callback ended may have left the flag set; this batch reports
    // only its own failures.
    bErr = false;
    std::int32_t lastFailure = ads::status::NoError;
    for (const int row : kReleaseOrder) noteInBatch(releaseHandle(kSymbols[row]), lastFailure);
    reportBatch("ADS communication error: Not able to release at least one handle , ErrorID ",
                lastFailure);
    const std::int32_t closeStatus = router_.AdsPortClose();
    if (closeStatus != ads::status::NoError) {
        OnError(withCode("ADS communication error: Not able to close the port , ErrorID ",
                         closeStatus));
    }
    pAddr.reset();
    return true;
}

std::int32_t AdsWrapper::createHandle(const Symbol& row) {
    return router_.AdsSyncReadWriteReq(
        pAddr.get(), ads::ADSIGRP_SYM_HNDBYNAME, 0, sizeof(std::uint32_t), &(this->*row.handle),
        static_cast<std::uint32_t>(row.name.size()), row.name.data());
}

std::int32_t AdsWrapper::releaseHandle(const Symbol& row) {
    return router_.AdsSyncWriteReq(pAddr.get(), ads::ADSIGRP_SYM_RELEASEHND, 0,
                                   sizeof(std::uint32_t), &(this->*row.handle));
}

void AdsWrapper::noteInBatch(std::int32_t result, std::int32_t& lastFailure) {
    if (result == ads::status::NoError) return;
    bErr = true;
    lastFailure = result;
}

// One text for the whole batch, with the code of its last failed request.
void AdsWrapper::reportBatch(const char* text, std::int32_t lastFailure) {
    if (!bErr) return;
    bErr = false;
    OnError(withCode(text, lastFailure));
}

void AdsWrapper::Dispose() {
    const std::lock_guard operation(operationLock_);
    Dispose(true);
    released_ = true;
}

// The explicit release (true) and the final release (false) alike: Close, its result ignored.
// An exception from Close passes out as it is; Dispose() then leaves the object unmarked, so
// the destructor's Close still runs.
void AdsWrapper::Dispose(bool /*disposing*/) {
    Close();
}

void AdsWrapper::Finalize() {
    Dispose(false);
}

// ---- operator commands ----------------------------------------------------------------------

void AdsWrapper::run(const JogCommand& command) {
    const std::lock_guard operation(operationLock_);
    this->*command.flag.cache = true;  // first of all; nothing sets it back to FALSE
    const std::int32_t targetStatus =
        router_.AdsSyncWriteReq(pAddr.get(), ads::ADSIGRP_SYM_VALBYHND, h_TargetPosition,
                                sizeof(m_TargetPosition), &m_TargetPosition);
    if (targetStatus != ads::status::NoError) {
        // The PLC did not take the target: a move flag now would drive the axis toward the
        // PLC's old target, a place nobody asked for. The jog ends with the target's text.
        OnError(withCode(command.targetText, targetStatus));
        return;
    }
    const std::int32_t flagStatus = writeFlag(command.flag);
    if (flagStatus != ads::status::NoError) OnError(withCode(command.flagText, flagStatus));
}

void AdsWrapper::ButtonUp() {
    run(kJogs[0]);
}
void AdsWrapper::ButtonDown() {
    run(kJogs[1]);
}
void AdsWrapper::ButtonLeft() {
    run(kJogs[2]);
}
void AdsWrapper::ButtonRight() {
    run(kJogs[3]);
}

std::int32_t AdsWrapper::writeFlag(const Variable<bool>& flag) {
    return router_.AdsSyncWriteReq(pAddr.get(), ads::ADSIGRP_SYM_VALBYHND, this->*flag.handle, 1,
                                   &(this->*flag.cache));
}

std::int32_t AdsWrapper::read(const Variable<float>& variable) {
    return router_.AdsSyncReadReq(pAddr.get(), ads::ADSIGRP_SYM_VALBYHND, this->*variable.handle,
                                  sizeof(float), &(this->*variable.cache));
}

void AdsWrapper::run(const TeachCommand& command) {
    const std::lock_guard operation(operationLock_);
    this->*command.flag.cache = true;  // first of all; nothing sets it back to FALSE
    const std::int32_t xStatus = read(command.x);
    const std::int32_t yStatus = read(command.y);
    if (xStatus != ads::status::NoError || yStatus != ads::status::NoError) {
        OnError(withCode(command.readText, yStatus != ads::status::NoError ? yStatus : xStatus));
    } else {
        std::string text = "Current position\n X: ";
        detail::appendReal(text, this->*command.x.cache);
        text += "\n Y: ";
        detail::appendReal(text, this->*command.y.cache);
        text += command.successEnd;
        OnMessage(text);
    }
    const std::int32_t flagStatus = writeFlag(command.flag);
    if (flagStatus != ads::status::NoError) OnError(withCode(command.writeText, flagStatus));
}

void AdsWrapper::SavePos1() {
    run(kTeaches[0]);
}
void AdsWrapper::SaveAsOpposite() {
    run(kTeaches[1]);
}

}  // namespace tarsen
