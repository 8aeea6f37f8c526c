// The names and signatures that hosts, tests and benchmarks are written against.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "ads/RouterClient.h"
#include "ads/TcpRouterClient.h"
#include "link/AdsWrapper.h"

namespace tarsen {
namespace {

using ads::AmsAddr;
using ads::RouterClient;
using std::int32_t;
using std::uint32_t;

static_assert(sizeof(ads::AmsNetId) == 6 && sizeof(AmsAddr) == 8);
static_assert(ads::ADSIGRP_SYM_HNDBYNAME == 0xF003 && ads::ADSIGRP_SYM_VALBYHND == 0xF005 &&
              ads::ADSIGRP_SYM_RELEASEHND == 0xF006);

static_assert(std::is_abstract_v<RouterClient>);
static_assert(std::is_same_v<decltype(&RouterClient::AdsPortOpen), int32_t (RouterClient::*)()>);
static_assert(std::is_same_v<decltype(&RouterClient::AdsPortClose), int32_t (RouterClient::*)()>);
static_assert(std::is_same_v<decltype(&RouterClient::AdsGetLocalAddress),
                             int32_t (RouterClient::*)(AmsAddr*)>);
static_assert(
    std::is_same_v<decltype(&RouterClient::AdsSyncReadReq),
                   int32_t (RouterClient::*)(const AmsAddr*, uint32_t, uint32_t, uint32_t, void*)>);
static_assert(std::is_same_v<decltype(&RouterClient::AdsSyncWriteReq),
                             int32_t (RouterClient::*)(const AmsAddr*, uint32_t, uint32_t, uint32_t,
                                                       const void*)>);
static_assert(std::is_same_v<decltype(&RouterClient::AdsSyncReadWriteReq),
                             int32_t (RouterClient::*)(const AmsAddr*, uint32_t, uint32_t, uint32_t,
                                                       void*, uint32_t, const void*)>);

static_assert(std::is_base_of_v<RouterClient, ads::TcpRouterClient>);
static_assert(std::is_constructible_v<ads::TcpRouterClient>);
static_assert(std::is_constructible_v<ads::TcpRouterClient, std::string, std::uint16_t,
                                      std::chrono::milliseconds>);

static_assert(std::is_default_constructible_v<AdsWrapper>);
static_assert(std::is_constructible_v<AdsWrapper, RouterClient&>);
static_assert(!std::is_convertible_v<RouterClient&, AdsWrapper>, "the constructor is explicit");
static_assert(!std::is_copy_constructible_v<AdsWrapper> && !std::is_copy_assignable_v<AdsWrapper>);
static_assert(!std::is_move_constructible_v<AdsWrapper> && !std::is_move_assignable_v<AdsWrapper>);
static_assert(std::has_virtual_destructor_v<AdsWrapper>);

static_assert(std::is_same_v<decltype(&AdsWrapper::Open), bool (AdsWrapper::*)()>);
static_assert(std::is_same_v<decltype(&AdsWrapper::Close), bool (AdsWrapper::*)()>);
static_assert(std::is_same_v<decltype(&AdsWrapper::get_Port), int32_t (AdsWrapper::*)() const>);
static_assert(std::is_same_v<decltype(&AdsWrapper::set_Port), void (AdsWrapper::*)(int32_t)>);
static_assert(
    std::is_same_v<decltype(&AdsWrapper::get_TargetPosition), float (AdsWrapper::*)() const>);
static_assert(
    std::is_same_v<decltype(&AdsWrapper::set_TargetPosition), void (AdsWrapper::*)(float)>);
static_assert(std::is_same_v<decltype(&AdsWrapper::add_Error),
                             void (AdsWrapper::*)(AdsWrapper::ErrorDelegate)>);
static_assert(std::is_same_v<decltype(&AdsWrapper::remove_Error),
                             void (AdsWrapper::*)(AdsWrapper::ErrorDelegate)>);
static_assert(std::is_same_v<decltype(&AdsWrapper::add_Message),
                             void (AdsWrapper::*)(AdsWrapper::MessageDelegate)>);
static_assert(std::is_same_v<decltype(&AdsWrapper::remove_Message),
                             void (AdsWrapper::*)(AdsWrapper::MessageDelegate)>);
static_assert(std::is_same_v<decltype(&AdsWrapper::ButtonUp), void (AdsWrapper::*)()>);
static_assert(std::is_same_v<decltype(&AdsWrapper::ButtonDown), void (AdsWrapper::*)()>);
static_assert(std::is_same_v<decltype(&AdsWrapper::ButtonLeft), void (AdsWrapper::*)()>);
static_assert(std::is_same_v<decltype(&AdsWrapper::ButtonRight), void (AdsWrapper::*)()>);
static_assert(std::is_same_v<decltype(&AdsWrapper::SavePos1), void (AdsWrapper::*)()>);
static_assert(std::is_same_v<decltype(&AdsWrapper::SaveAsOpposite), void (AdsWrapper::*)()>);
static_assert(std::is_same_v<decltype(static_cast<void (AdsWrapper::*)()>(&AdsWrapper::Dispose)),
                             void (AdsWrapper::*)()>);

static_assert(!std::is_same_v<AdsWrapper::ErrorDelegate, AdsWrapper::MessageDelegate>);
static_assert(
    std::is_invocable_r_v<void, const AdsWrapper::ErrorDelegate&, AdsWrapper&, const std::string&>);
static_assert(std::is_invocable_r_v<void, const AdsWrapper::MessageDelegate&, AdsWrapper&,
                                    const std::string&>);

// The protected members, as a derived class sees them; each override must compile.
class Derived : public AdsWrapper {
  public:
    using AdsWrapper::AdsWrapper;

    void raise_Error(AdsWrapper& sender, const std::string& text) override {
        AdsWrapper::raise_Error(sender, text);
    }
    void raise_Message(AdsWrapper& sender, const std::string& text) override {
        AdsWrapper::raise_Message(sender, text);
    }
    void OnError(const std::string& errorString) override { AdsWrapper::OnError(errorString); }
    void OnMessage(const std::string& errorString) override { AdsWrapper::OnMessage(errorString); }
    void Dispose(bool disposing) override { AdsWrapper::Dispose(disposing); }
    void add_Error(ErrorDelegate value) override { AdsWrapper::add_Error(value); }
    void remove_Error(ErrorDelegate value) override { AdsWrapper::remove_Error(value); }
    void add_Message(MessageDelegate value) override { AdsWrapper::add_Message(value); }
    void remove_Message(MessageDelegate value) override { AdsWrapper::remove_Message(value); }

    static constexpr auto finalize = &Derived::Finalize;
    static_assert(std::is_same_v<decltype(finalize), void (AdsWrapper::*const)()>);
};

TEST(Contract, TheDefaultLinkMakesNoCallBeforeOpenAndReportsTheClientsCodes) {
    // Close before Open: no address and no port, so the client sends nothing and answers with
    // its own codes, which Close reports in its usual words.
    std::vector<std::string> errors;
    AdsWrapper link;
    link.add_Error([&](AdsWrapper&, const std::string& text) { errors.push_back(text); });
    EXPECT_TRUE(link.Close());
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "ADS communication error: Not able to release at least one handle , "
                          "ErrorID 1865",
                          "ADS communication error: Not able to close the port , ErrorID 1864"}));
    link.Dispose();
}

}  // namespace
}  // namespace tarsen
