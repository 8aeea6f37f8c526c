// The link between an operator application and the PLC of the X/Y positioning stage.
//
// A host creates one AdsWrapper, subscribes to Error and Message, may set Port, calls Open,
// forwards the operator's commands, and calls Close (or Dispose) at the end. Every result,
// progress step and failure comes back as a text through Error or Message; a failed ADS
// request never throws. Each Message is followed by a pause of 150 ms on the calling thread.
//
// Every operation runs on the caller's thread and blocks while its requests run.
//
// Threads. The operations of one object (Open, Close, Dispose, the six jog and teach commands,
// and the final release in the destructor) run one at a time: a call from a second thread waits
// until the running one has ended, and then runs in full. A call made from inside a callback, on
// the thread that runs the operation (a subscriber that calls Close during Open), runs at once,
// as it would with one thread. So no operation sees the address block or the handles change
// under a running request. Callbacks run while that operation lock is held: a callback that
// waits for another thread which calls an operation of the same object waits forever.
// Subscribing and unsubscribing have a lock of their own and never wait for an operation; the
// callbacks are called from a snapshot of the list, without that lock, so a callback may
// subscribe or unsubscribe. The properties take no lock: set TargetPosition and Port on the
// thread that runs the commands.
//
// Lifetime. Subscribers must stay callable until the destructor of AdsWrapper has ended, or be
// removed before it runs (a scoped subscription, subscribeError() and subscribeMessage(), removes
// itself when it goes): unless Dispose() ran, that destructor runs Close, and Close's texts go
// to every subscriber still subscribed. A derived class calls Dispose() in its own destructor:
// by the time AdsWrapper's destructor runs, the derived members are gone, and that Close reaches
// only this class's own OnError and OnMessage, not the derived overrides. The same rule holds for
// a link that a LinkSupervisor owns and for the stage watch's readings (docs/lifetimes.md).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ads/RouterClient.h"
#include "link/Callback.h"

namespace tarsen {

class AdsWrapper {
  public:
    // A subscriber of Error or of Message: void(AdsWrapper& sender, const std::string& text),
    // from a lambda or any callable, a function pointer, or bind<&Host::member>(host). Copies
    // compare equal, and so do two made from the same function or the same object and member,
    // so that remove_* finds what add_* took (link/Callback.h). The two are distinct types.
    using ErrorDelegate = TaggedCallback<struct ErrorTag, AdsWrapper&, const std::string&>;
    using MessageDelegate = TaggedCallback<struct MessageTag, AdsWrapper&, const std::string&>;

    // Talks to the local router (127.0.0.1:48898) through a TCP router client of its own;
    // no network call is made before Open.
    AdsWrapper();
    // Talks through `router`, which must outlive this object.
    explicit AdsWrapper(ads::RouterClient& router);

    AdsWrapper(const AdsWrapper&) = delete;
    AdsWrapper& operator=(const AdsWrapper&) = delete;
    AdsWrapper(AdsWrapper&&) = delete;
    AdsWrapper& operator=(AdsWrapper&&) = delete;

    // Runs Close, through Finalize, unless Dispose() ran (see Lifetime above). An exception
    // from a callback during that Close ends the Close there and is not let out.
    virtual ~AdsWrapper();

    // Opens the router port, fetches the local address, and creates a handle for each of the
    // eleven PLC variables. True when every handle request succeeded. Its twelve Messages: one
    // at its start, "Create handles to PLC variables." before the first handle request (which
    // names no variable), and "Create handles to PLC variables: \n" with the name before each
    // of the ten others.
    bool Open();
    // Releases the handles, closes the router port and drops the address. Always true.
    bool Close();

    std::int32_t get_Port() const;
    void set_Port(std::int32_t value);
    float get_TargetPosition() const;
    void set_TargetPosition(float value);

    virtual void add_Error(ErrorDelegate value);
    virtual void remove_Error(ErrorDelegate value);
    virtual void add_Message(MessageDelegate value);
    virtual void remove_Message(MessageDelegate value);
    // The same as scoped objects: the subscriber stays until the Subscription goes (or is reset),
    // which may be before or after this object (ads/SubscriberList.h). A host that declares its
    // subscriptions after the members its subscribers use needs no destructor of its own: they go
    // first. They go straight to the lists, past add_Error and add_Message.
    [[nodiscard]] Subscription subscribeError(ErrorDelegate value);
    [[nodiscard]] Subscription subscribeMessage(MessageDelegate value);

    // Jog commands: write TargetPosition, then set the move flag of one axis and direction. A
    // target write that failed raises its Error and ends the jog: no move flag is written.
    void ButtonUp();
    void ButtonDown();
    void ButtonLeft();
    void ButtonRight();
    // Teach commands: read and report the current position, then set the save flag. The values
    // are printed in general format with at most 7 significant digits (rounded to the nearest,
    // halves away from zero; trailing zeros of the fraction dropped; fixed-point for decimal
    // exponents from -4 to 6, else scientific as in "1.5E+07" and "1E-05"), with the decimal
    // separator of the calling thread's C locale at that moment (uselocale's, else the global
    // one); the minus sign, NaN, Infinity and -Infinity are always in those words. Teach at rest:
    // the save flag is written 150 ms after the position was read (the pause after the Message that
    // shows it), so a stage that is still moving saves another position than the one shown.
    void SavePos1();
    void SaveAsOpposite();

    // The explicit release: runs Dispose(true), then marks the object released, so that the
    // destructor runs no Close of its own. A Close left by an exception leaves it unmarked.
    void Dispose();

  protected:
    virtual void raise_Error(AdsWrapper& sender, const std::string& text);
    virtual void raise_Message(AdsWrapper& sender, const std::string& text);
    virtual void OnError(const std::string& errorString);
    // Raises Message, then pauses the calling thread for 150 ms, also with nobody subscribed.
    virtual void OnMessage(const std::string& errorString);
    // Runs Close and ignores its result, for the explicit release (true) and the final one.
    virtual void Dispose(bool disposing);
    // The final release: Dispose(false), run by the destructor unless Dispose() ran.
    void Finalize();

  private:
    template <class Value>
    struct Variable {  // a row of the symbol set, as its handle field and its cache field
        std::uint32_t AdsWrapper::*handle;
        Value AdsWrapper::*cache;
    };
    struct Symbol;
    struct JogCommand;
    struct TeachCommand;
    static const Symbol kSymbols[11];
    static const int kReleaseOrder[11];
    static const JogCommand kJogs[4];       // up, down, left, right
    static const TeachCommand kTeaches[2];  // Pin 1, opposite

    std::int32_t createHandle(const Symbol& row);
    std::int32_t releaseHandle(const Symbol& row);
    void noteInBatch(std::int32_t result, std::int32_t& lastFailure);
    void reportBatch(const char* text, std::int32_t lastFailure);
    void run(const JogCommand& command);
    void run(const TeachCommand& command);
    std::int32_t writeFlag(const Variable<bool>& flag);
    std::int32_t read(const Variable<float>& variable);

    // Each list has a lock of its own and is raised from a snapshot, without it.
    Subscribers<AdsWrapper&, const std::string&> errorSubscribers_;
    Subscribers<AdsWrapper&, const std::string&> messageSubscribers_;

    std::unique_ptr<ads::AmsAddr> pAddr;  // the address block, held from Open to Close
    bool bErr = false;                    // a request of the running batch failed

    std::uint32_t h_bArrowTop = 0;
    bool m_bArrowTop = false;
    std::uint32_t h_bArrowBottom = 0;
    bool m_bArrowBottom = false;
    std::uint32_t h_bArrowLeft = 0;
    bool m_bArrowLeft = false;
    std::uint32_t h_bArrowRight = 0;
    bool m_bArrowRight = false;
    std::uint32_t h_bSaveAsPin1 = 0;
    bool m_bSaveAsPin1 = false;
    std::uint32_t h_bSaveAsOpposite = 0;
    bool m_bSaveAsOpposite = false;
    std::uint32_t h_fPin1_X = 0;
    float m_fPin1_X = 0.0F;
    std::uint32_t h_fPin1_Y = 0;
    float m_fPin1_Y = 0.0F;
    std::uint32_t h_fOpp_X = 0;
    float m_fOpp_X = 0.0F;
    std::uint32_t h_fOpp_Y = 0;
    float m_fOpp_Y = 0.0F;
    std::uint32_t h_TargetPosition = 0;
    float m_TargetPosition = 0.0F;

    std::int32_t _port = 851;

    // Held by each operation while it runs; recursive, so that a callback may call one.
    std::recursive_mutex operationLock_;
    std::unique_ptr<ads::RouterClient> ownedRouter_;
    ads::RouterClient& router_;
    bool released_ = false;  // Dispose() ran: the destructor runs no Close
};

}  // namespace tarsen
