/*
 * Sorts the link's texts by the thread that raises them. Both handlers end in keep(), which
 * appends to the entry begin() opened for the calling thread; take() removes that entry and hands
 * its texts over. A text raised on a thread without an entry is dropped.
 */
#include "panel/CommandTexts.h"

#include <algorithm>

namespace tarsen::panel {

namespace {

// The most texts kept for one command: an Open raises thirteen at most.
constexpr std::size_t kMostTexts = 64;

}  // namespace

CommandTexts::CommandTexts(tools::OperatorLink& link) : link_(link) {
    link_.add_Message(AdsWrapper::MessageDelegate::bind<&CommandTexts::onMessage>(*this));
    link_.add_Error(AdsWrapper::ErrorDelegate::bind<&CommandTexts::onError>(*this));
}

CommandTexts::~CommandTexts() {
    link_.remove_Message(AdsWrapper::MessageDelegate::bind<&CommandTexts::onMessage>(*this));
    link_.remove_Error(AdsWrapper::ErrorDelegate::bind<&CommandTexts::onError>(*this));
}

void CommandTexts::begin() {
    std::lock_guard lock(mutex_);
    const auto me = std::this_thread::get_id();
    // An entry left by a begin() without a take() goes, texts included, so a thread has one entry
    // at most.
    std::erase_if(collecting_, [&](const Collecting& c) { return c.thread == me; });
    collecting_.push_back({me, {}});
}

std::vector<ActionText> CommandTexts::take() {
    std::lock_guard lock(mutex_);
    const auto me = std::this_thread::get_id();
    const auto found = std::find_if(collecting_.begin(), collecting_.end(),
                                    [&](const Collecting& c) { return c.thread == me; });
    if (found == collecting_.end()) return {};
    // Moved out first, as erase() destroys the entry or moves another over it.
    std::vector<ActionText> texts = std::move(found->texts);
    collecting_.erase(found);
    return texts;
}

void CommandTexts::onMessage(AdsWrapper&, const std::string& text) {
    keep("message", text);
}

void CommandTexts::onError(AdsWrapper&, const std::string& text) {
    keep("error", text);
}

void CommandTexts::keep(const char* kind, const std::string& text) {
    std::lock_guard lock(mutex_);
    const auto me = std::this_thread::get_id();
    // The earliest texts stay: with 64 held, a 65th is dropped.
    for (Collecting& c : collecting_)
        if (c.thread == me && c.texts.size() < kMostTexts) c.texts.push_back({kind, text});
}

}  // namespace tarsen::panel
