// The link's texts that one command raised, for the record of what was done: the Message and
// Error texts raised on the thread that runs the command, from its begin() to its take(). The
// link's operations run one at a time, so a text raised on that thread meanwhile is the
// command's; one of a recovery (on the supervisor's thread) is not.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/ActionRecord.h"
#include "tools/OperatorCommands.h"

namespace tarsen::panel {

class CommandTexts {
  public:
    // Listens to `link`, which must outlive this object.
    explicit CommandTexts(tools::OperatorLink& link);
    ~CommandTexts();
    CommandTexts(const CommandTexts&) = delete;
    CommandTexts& operator=(const CommandTexts&) = delete;

    // The calling thread's texts are kept from here on, until take() on that thread.
    void begin();
    std::vector<ActionText> take();

  private:
    void onMessage(AdsWrapper& link, const std::string& text);
    void onError(AdsWrapper& link, const std::string& text);
    void keep(const char* kind, const std::string& text);

    tools::OperatorLink& link_;
    std::mutex mutex_;  // a leaf: the texts come with the link's operation lock held
    struct Collecting {
        std::thread::id thread;
        std::vector<ActionText> texts;
    };
    std::vector<Collecting>
        collecting_;  // one a thread that runs a command (the worker, the closer)
};

}  // namespace tarsen::panel
