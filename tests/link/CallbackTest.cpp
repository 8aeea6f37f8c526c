// Subscribing to Error and Message, raising them, and comparing callbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <type_traits>

#include "tests/support/RecordingLink.h"
#include "tests/support/ScriptedRouter.h"

namespace tarsen::test {
namespace {

using Error = AdsWrapper::ErrorDelegate;
using Message = AdsWrapper::MessageDelegate;

static_assert(!std::is_same_v<Error, Message>, "the two callback types are distinct");
// Being different types would still leave room for a conversion. This rules out building either
// from the other, so add_Error cannot take a Message by mistake.
static_assert(!std::is_constructible_v<Error, Message> && !std::is_constructible_v<Message, Error>,
              "and one is not taken for the other");

// Raises texts on demand, without the pause.
class Raiser : public RecordingLink {
  public:
    using RecordingLink::RecordingLink;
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

// Three kinds of callback are equal in three ways: a bound method by its object and method, a free
// function by its address, a callable by its stored copy.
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
    // Copying the callback keeps its identity, while wrapping the same lambda again makes a new
    // one. A host that wants to unsubscribe a callable must therefore keep the callback it added.
    Error copy = made;
    EXPECT_EQ(made, copy);
    EXPECT_NE(made, Error(lambda)) << "a callable is compared by identity of the stored copy";

    EXPECT_FALSE(Error());
    // A null function pointer makes an empty callback, just like the default one; the cast gives
    // the null the function pointer's type.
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
        // Checked inside the callback, because after the raise both listeners have the text and
        // the order can no longer be seen.
        EXPECT_EQ(first.seen.size(), 1U) << "the earlier subscriber ran first";
    });
    link.error("broken");
    EXPECT_EQ(sender, &link);
    EXPECT_EQ(second.seen, std::vector<std::string>{"broken"});
    EXPECT_EQ(link.errors(), (std::vector<Text>{{Text::Error, "broken"}}));
    EXPECT_TRUE(link.messages().empty()) << "Error and Message have separate lists";
}

// The count goes 2, 3, 4, 4: two entries for "a", one left for "b" and "c", none for "d".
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

    // An unknown callback, an empty removal and an empty addition all leave the one entry in
    // place, so "c" takes the count from 3 to 4.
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

// Writes its name into a shared log when it is called.
struct Named {
    std::string name;
    std::vector<std::string>* log;
    void onText(AdsWrapper&, const std::string&) { log->push_back(name); }
};

TEST(Notifications, RemoveTakesOutTheLastEqualEntryOfEitherList) {
    struct List {
        // Error and Message callbacks are distinct types, so each list brings its own add, remove
        // and raise, and one loop body can test both.
        const char* name;
        std::function<void(Raiser&, Named&)> add, remove;
        std::function<void(Raiser&)> raise;
    };
    const List lists[] = {
        {"Error", [](Raiser& link, Named& n) { link.add_Error(Error::bind<&Named::onText>(n)); },
         [](Raiser& link, Named& n) { link.remove_Error(Error::bind<&Named::onText>(n)); },
         [](Raiser& link) { link.error("x"); }},
        {"Message",
         [](Raiser& link, Named& n) { link.add_Message(Message::bind<&Named::onText>(n)); },
         [](Raiser& link, Named& n) { link.remove_Message(Message::bind<&Named::onText>(n)); },
         [](Raiser& link) { link.message("x"); }},
    };
    for (const List& list : lists) {
        std::vector<std::string> log;
        Named a{"a", &log};
        Named b{"b", &log};
        ScriptedRouter router;
        Raiser link(router);  // declared after its subscribers: its final Close still calls them
        list.add(link, a);
        list.add(link, b);
        // The list of the two is now a, b, a. Taking out the last equal entry leaves a, b; taking
        // out the first would leave b, a, which the log tells apart.
        list.add(link, a);
        list.remove(link, a);
        list.raise(link);
        EXPECT_EQ(log, (std::vector<std::string>{"a", "b"})) << list.name << ": the later a went";
    }
}

// Notes every text on its way through the overridable steps, and goes on with the class's own
// step each time (OnMessage with its pause).
class Observed : public AdsWrapper {
  public:
    using AdsWrapper::AdsWrapper;
    // One list for each step, filled before the step goes on, so equal lists mean that no text
    // skipped a step or changed its place.
    std::vector<std::string> onError, onMessage, raisedErrors, raisedMessages;

  protected:
    void OnError(const std::string& text) override {
        onError.push_back(text);
        AdsWrapper::OnError(text);
    }
    void OnMessage(const std::string& text) override {
        onMessage.push_back(text);
        AdsWrapper::OnMessage(text);
    }
    void raise_Error(AdsWrapper& sender, const std::string& text) override {
        raisedErrors.push_back(text);
        AdsWrapper::raise_Error(sender, text);
    }
    void raise_Message(AdsWrapper& sender, const std::string& text) override {
        raisedMessages.push_back(text);
        AdsWrapper::raise_Message(sender, text);
    }
};

TEST(Notifications, EveryTextOfOpenCloseAndTheCommandsGoesThroughADerivedClassesOverrides) {
    ScriptedRouter router;
    // Only opening the port succeeds, and gives port 30000; every other call fails with 1808 and
    // no data, so what follows takes its error path.
    router.answer = [](const Call& call) {
        return Answer{call.kind == CallKind::PortOpen ? 30000 : 1808, {}};
    };
    std::vector<std::string> errors;
    std::vector<std::string> messages;
    Observed link(router);
    link.add_Error([&](AdsWrapper&, const std::string& text) { errors.push_back(text); });
    link.add_Message([&](AdsWrapper&, const std::string& text) { messages.push_back(text); });

    link.Open();
    for (auto command :
         {&AdsWrapper::ButtonUp, &AdsWrapper::ButtonDown, &AdsWrapper::ButtonLeft,
          &AdsWrapper::ButtonRight, &AdsWrapper::SavePos1, &AdsWrapper::SaveAsOpposite}) {
        (link.*command)();
    }
    // Closes now, before the lists are compared, so that the texts of closing are among them.
    link.Dispose();

    // 2 of Open, 1 for each of four jogs, 2 for each of two teaches and 2 of Close make 12.
    EXPECT_EQ(errors.size(), 2U + 4U + 2U * 2U + 2U) << "Open, jogs (their target), teaches, Close";
    EXPECT_EQ(link.onError, errors);
    EXPECT_EQ(link.raisedErrors, errors);
    // 12 of Open and 1 of Close; the failed teaches add no Message.
    EXPECT_EQ(messages.size(), 12U + 1U);
    EXPECT_EQ(link.onMessage, messages) << "every Message went through OnMessage";
    EXPECT_EQ(link.raisedMessages, messages);
}

TEST(Notifications, RemoveFindsACallableByItsCopy) {
    ScriptedRouter router;
    Raiser link(router);
    int calls = 0;
    Error counter([&](AdsWrapper&, const std::string&) { ++calls; });
    link.add_Error(counter);
    // The body and the captures are the same but the stored copy is another, so nothing is taken
    // out and "x" is counted. Removing counter itself then keeps "y" out.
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
    // Declared first and assigned after, because the lambda refers to self in order to remove it.
    Error self;
    self = Error([&](AdsWrapper& sender, const std::string& text) {
        seen.push_back("self " + text);
        // A removal during a delivery leaves that delivery as it began: the later subscriber still
        // hears "1", and self is gone only for "2".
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
    // The exception passes through OnError to whoever raised the text, and the subscribers after
    // the one that threw do not hear it.
    EXPECT_THROW(link.error("x"), std::logic_error);
    EXPECT_FALSE(laterCalled);
}

}  // namespace
}  // namespace tarsen::test
