#include "panel/PositionJson.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "link/RealFormat.h"
#include "panel/EventHub.h"

namespace tarsen::panel {

namespace {

using Json = nlohmann::json;

Json pointJson(const std::optional<Point>& point) {
    if (!point) return nullptr;
    return Json{{"x", point->x}, {"y", point->y}};
}

// The reading's values: the position, the move flags, the PLC's target.
void putReading(Json& event, const StageSample& sample) {
    event["x"] = sample.x;
    event["y"] = sample.y;
    event["xText"] = detail::formatReal(sample.x);
    event["yText"] = detail::formatReal(sample.y);
    if (sample.flagsStatus == 0) {
        event["moving"] = sample.moving;
    } else {
        event["moving"] = nullptr;
        event["flagsError"] = "not read, ErrorID " + std::to_string(sample.flagsStatus);
    }
    if (sample.targetStatus == 0 && std::isfinite(sample.target)) {
        event["target"] = sample.target;
        event["targetText"] = detail::formatReal(sample.target);
    } else {
        event["target"] = nullptr;
    }
}

// What a reading is worth: `live` only when the supervisor would act on it (of the link's
// current generation, the link open or in STOP); `inStop` when the PLC stands in STOP; `stale`,
// with its age at `now`, when it was read on a generation before the link's current one.
void putWorth(Json& event, const LinkReading& reading, std::chrono::steady_clock::time_point now) {
    const StageSample& sample = reading.sample;
    event["live"] = reading.current();
    if (reading.worth == ReadingWorth::InStop) event["inStop"] = true;
    if (reading.worth == ReadingWorth::Stale) {
        const auto age =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - sample.receivedAt);
        event["stale"] = true;
        event["ageMs"] = std::max<std::int64_t>(0, age.count());
        event["readAtMs"] = EventHub::clockMs(sample.receivedAt);
    }
}

}  // namespace

std::string positionJson(const PositionFacts& facts, std::chrono::steady_clock::time_point now) {
    const TaughtPositions& taught = facts.taught;
    const StageSample* sample = facts.reading ? &facts.reading->sample : nullptr;
    Json event{{"ok", sample && sample->positionKnown()},
               {"pin1", pointJson(taught.pin1)},
               {"opposite", pointJson(taught.opposite)}};
    if (facts.taughtMayBeGone && !(taught.pin1 && taught.opposite))
        event["taughtNote"] = "not known since the PLC was restarted or its program loaded";
    if (!sample) {
        event["error"] = facts.linkLost ? "not read while the link is lost"
                                        : "not read while the link is closed";
    } else if (!sample->positionKnown()) {
        event["error"] = "not read, ErrorID " + std::to_string(sample->positionStatus);
        if (!sample->positionReason.empty()) event["reason"] = sample->positionReason;
    } else {
        putReading(event, *sample);
        putWorth(event, *facts.reading, now);
    }
    if (sample && sample->polled) {
        event["polled"] = true;
        event["refusal"] = sample->refusal;
    }
    return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarsen::panel
