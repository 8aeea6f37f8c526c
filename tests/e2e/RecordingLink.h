// What the end-to-end tests share: a link that records its texts, polling, and the check that a
// failed link's codes come from the client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ads/Status.h"
#include "link/AdsWrapper.h"

namespace tarsen {

// Records every text. Leaves out the 150 ms pause after each Message unless `withPauses`.
class RecordingLink : public AdsWrapper {
  public:
    explicit RecordingLink(ads::RouterClient& router, bool withPauses = false)
        : AdsWrapper(router), withPauses_(withPauses) {
        add_Message(MessageDelegate(
            [this](AdsWrapper&, const std::string& text) { messages.push_back(text); }));
        add_Error(ErrorDelegate(
            [this](AdsWrapper&, const std::string& text) { errors.push_back(text); }));
    }
    ~RecordingLink() override { Dispose(); }

    std::vector<std::string> messages;
    std::vector<std::string> errors;

  protected:
    void OnMessage(const std::string& text) override {
        if (withPauses_)
            AdsWrapper::OnMessage(text);
        else
            raise_Message(*this, text);
    }

  private:
    bool withPauses_;
};

// Polls `condition` until it holds or two seconds pass.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The code at the end of an error text.
inline std::int32_t codeOf(const std::string& text) {
    return std::stoi(text.substr(text.find_last_of(" :") + 1));
}

// The texts' codes of a failed link come from the client, not from the PLC.
inline void expectClientCodes(const std::vector<std::string>& errors) {
    for (const std::string& text : errors)
        EXPECT_EQ(ads::originOf(codeOf(text)), ads::StatusOrigin::Client) << text;
}

}  // namespace tarsen
