// An AdsWrapper that records every text it raises, for the tests and the benchmarks.
//
// By default it leaves out the 150 ms pause after each Message, so that the request sequences
// run quickly; `pauses` keeps the real pause of AdsWrapper (and may change between calls).
// `keepsMessages` off records the errors only, so that a benchmark pays no allocation for the
// Message of each call; the Messages are raised all the same.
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

// The bare strings of `texts`, for comparing with a list of strings.
inline std::vector<std::string> textsOf(const std::vector<Text>& texts) {
    std::vector<std::string> out;
    for (const Text& t : texts) out.push_back(t.text);
    return out;
}

class RecordingLink : public AdsWrapper {
  public:
    // On the link object's own router client (127.0.0.1:48898).
    RecordingLink() { subscribe(); }
    explicit RecordingLink(ads::RouterClient& router, bool withPauses = false)
        : AdsWrapper(router), pauses(withPauses) {
        subscribe();
    }

    // Ends the link here, while this class's OnMessage and `texts` still exist.
    ~RecordingLink() override {
        try {
            Dispose();
        } catch (...) {
        }
    }

    std::vector<Text> errors() const { return only(Text::Error); }
    std::vector<Text> messages() const { return only(Text::Message); }
    // Forgets the texts of one kind and keeps the others.
    void clear(Text::Kind kind) {
        std::erase_if(texts, [kind](const Text& t) { return t.kind == kind; });
    }

    // Raises `text` as the link's own Message, with the pause when `pauses` is set.
    void raiseMessage(const std::string& text) { OnMessage(text); }

    std::vector<Text> texts;  // in the order raised
    bool pauses = false;
    bool keepsMessages = true;

  protected:
    void OnMessage(const std::string& text) override {
        if (pauses) {
            AdsWrapper::OnMessage(text);
        } else {
            raise_Message(*this, text);
        }
    }

  private:
    void subscribe() {
        add_Error([this](AdsWrapper&, const std::string& text) {
            texts.push_back({Text::Error, text});
        });
        add_Message([this](AdsWrapper&, const std::string& text) {
            if (keepsMessages) texts.push_back({Text::Message, text});
        });
    }

    std::vector<Text> only(Text::Kind kind) const {
        std::vector<Text> out;
        for (const Text& t : texts) {
            if (t.kind == kind) out.push_back(t);
        }
        return out;
    }
};

}  // namespace tarsen::test
