// An AdsWrapper that records every text and leaves out the 150 ms pause after a Message, so
// that tests of the request sequences run quickly. Tests of the pause use AdsWrapper itself.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "link/AdsWrapper.h"

namespace tarsen::test {

struct Text {
    enum Kind { Error, Message } kind;
    std::string text;
    bool operator==(const Text&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Text& t) {
    return os << (t.kind == Text::Error ? "error: " : "message: ") << '"' << t.text << '"';
}

class QuietWrapper : public AdsWrapper {
  public:
    using AdsWrapper::AdsWrapper;

    explicit QuietWrapper(ads::RouterClient& router) : AdsWrapper(router) {
        add_Error([this](AdsWrapper&, const std::string& text) {
            texts.push_back({Text::Error, text});
        });
        add_Message([this](AdsWrapper&, const std::string& text) {
            texts.push_back({Text::Message, text});
        });
    }

    // Ends the link here, while the quiet OnMessage and `texts` still exist.
    ~QuietWrapper() override {
        try {
            Dispose();
        } catch (...) {
        }
    }

    std::vector<Text> errors() const { return only(Text::Error); }
    std::vector<Text> messages() const { return only(Text::Message); }

    std::vector<Text> texts;

  protected:
    void OnMessage(const std::string& errorString) override { raise_Message(*this, errorString); }

  private:
    std::vector<Text> only(Text::Kind kind) const {
        std::vector<Text> out;
        for (const Text& t : texts) {
            if (t.kind == kind) out.push_back(t);
        }
        return out;
    }
};

}  // namespace tarsen::test
