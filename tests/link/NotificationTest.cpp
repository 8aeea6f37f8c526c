// Subscribing to Error and Message, raising them, and comparing callbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

#include "tests/support/RecordingLink.h"
#include "tests/support/ScriptedRouter.h"

namespace tarsen::test {
namespace {

using Error = AdsWrapper::ErrorDelegate;
using Message = AdsWrapper::MessageDelegate;

static_assert(!std::is_same_v<Error, Message>, "the two callback types are distinct");

// Raises texts on demand, without the pause.
class Raiser : public QuietWrapper {
  public:
    using QuietWrapper::QuietWrapper;
    void error(const std::string& text) { OnError(text); }
    void message(const std::string& text) { OnMessage(text); }
};

struct Listener {
    std::vector<std::string> seen;
    void onText(AdsWrapper&, const std::string& text) { seen.push_back(text); }
    void other(AdsWrapper&, const std::string& text) { seen.push_back("other " + text); }
};

int freeCalls = 0;
void freeCallback(AdsWrapper&, const std::string&) {
    ++freeCalls;
}
void otherFreeCallback(AdsWrapper&, const std::string&) {}

TEST(Delegate, EqualWhenTheSameThingIsCalledOnTheSameTarget) {
    Listener a;
    Listener b;
    EXPECT_EQ(Error::bind<&Listener::onText>(a), Error::bind<&Listener::onText>(a));
    EXPECT_NE(Error::bind<&Listener::onText>(a), Error::bind<&Listener::onText>(b));
    EXPECT_NE(Error::bind<&Listener::onText>(a), Error::bind<&Listener::other>(a));

    EXPECT_EQ(Error(&freeCallback), Error(&freeCallback));
    EXPECT_NE(Error(&freeCallback), Error(&otherFreeCallback));

    auto lambda = [](AdsWrapper&, const std::string&) {};
    Error made(lambda);
    Error copy = made;
    EXPECT_EQ(made, copy);
    EXPECT_NE(made, Error(lambda)) << "a callable is compared by identity of the stored copy";

    EXPECT_FALSE(Error());
    EXPECT_FALSE(Error(static_cast<Error::Function>(nullptr)));
    EXPECT_NE(Error(), Error(&freeCallback));
}

TEST(Notifications, CallEverySubscriberInOrderWithTheSenderAndTheText) {
    ScriptedRouter router;
    Raiser link(router);  // its own recorder is the first subscriber
    Listener first;
    Listener second;
    AdsWrapper* sender = nullptr;
    link.add_Error(Error::bind<&Listener::onText>(first));
    link.add_Error([&](AdsWrapper& s, const std::string& text) {
        sender = &s;
        second.seen.push_back(text);
        EXPECT_EQ(first.seen.size(), 1U) << "the earlier subscriber ran first";
    });
    link.error("broken");
    EXPECT_EQ(sender, &link);
    EXPECT_EQ(second.seen, std::vector<std::string>{"broken"});
    EXPECT_EQ(link.errors(), (std::vector<Text>{{Text::Error, "broken"}}));
    EXPECT_TRUE(link.messages().empty()) << "Error and Message have separate lists";
}

TEST(Notifications, AddAppendsAndRemoveTakesOutTheLastEqualEntry) {
    ScriptedRouter router;
    Raiser link(router);
    freeCalls = 0;
    link.add_Message(&freeCallback);
    link.add_Message(&freeCallback);
    link.message("a");
    EXPECT_EQ(freeCalls, 2) << "subscribed twice, called twice";

    link.remove_Message(&freeCallback);
    link.message("b");
    EXPECT_EQ(freeCalls, 3);

    link.remove_Message(&otherFreeCallback);  // never subscribed
    link.remove_Message(Message());           // empty: changes nothing
    link.add_Message(Message());
    link.message("c");
    EXPECT_EQ(freeCalls, 4);

    link.remove_Message(&freeCallback);
    link.message("d");
    EXPECT_EQ(freeCalls, 4);
    EXPECT_EQ(link.messages().size(), 4U);
}

TEST(Notifications, RemoveFindsACallableByItsCopy) {
    ScriptedRouter router;
    Raiser link(router);
    int calls = 0;
    Error counter([&](AdsWrapper&, const std::string&) { ++calls; });
    link.add_Error(counter);
    link.remove_Error(Error([&](AdsWrapper&, const std::string&) { ++calls; }));  // not the same
    link.error("x");
    link.remove_Error(counter);
    link.error("y");
    EXPECT_EQ(calls, 1);
}

TEST(Notifications, ACallbackMayUnsubscribeItselfAndTheChangeAppliesNextTime) {
    ScriptedRouter router;
    Raiser link(router);
    std::vector<std::string> seen;
    Error self;
    self = Error([&](AdsWrapper& sender, const std::string& text) {
        seen.push_back("self " + text);
        sender.remove_Error(self);
    });
    link.add_Error(self);
    link.add_Error([&](AdsWrapper&, const std::string& text) { seen.push_back("after " + text); });
    link.error("1");
    link.error("2");
    EXPECT_EQ(seen, (std::vector<std::string>{"self 1", "after 1", "after 2"}));
}

TEST(Notifications, AThrowingCallbackEndsTheDeliveryAndPassesOut) {
    ScriptedRouter router;
    Raiser link(router);
    bool laterCalled = false;
    link.add_Error([](AdsWrapper&, const std::string&) { throw std::logic_error("host"); });
    link.add_Error([&](AdsWrapper&, const std::string&) { laterCalled = true; });
    EXPECT_THROW(link.error("x"), std::logic_error);
    EXPECT_FALSE(laterCalled);
}

}  // namespace
}  // namespace tarsen::test
