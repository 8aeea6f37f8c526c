/*
 * Ranks candidate names by edit distance as they stream past. The constructor fixes the distance
 * allowed for the wanted name, consider() hands it to editDistanceIgnoringCase as the point to
 * give up at, and a survivor goes into a list kept sorted by distance, so names() only copies it
 * out in order.
 */
#include "link/detail/ClosestNames.h"

#include <algorithm>

#include "ads/AsciiCase.h"

namespace tarsen::detail {

namespace {

using ads::lowerAscii;

std::size_t absoluteDifference(std::size_t a, std::size_t b) noexcept {
    return a > b ? a - b : b - a;
}

// GVL_VISU.gbMoveY_BW has an own part of 10 characters, so 10 / 3 = 3 edits are allowed; without a
// dot the whole name counts.
std::size_t allowedEdits(std::string_view wanted) noexcept {
    const std::size_t dot = wanted.rfind('.');
    const std::size_t ownPart =
        dot == std::string_view::npos ? wanted.size() : wanted.size() - dot - 1;
    return std::max<std::size_t>(2, ownPart / 3);
}

}  // namespace

std::size_t editDistanceIgnoringCase(std::string_view a, std::string_view b, std::size_t limit) {
    if (absoluteDifference(a.size(), b.size()) > limit) return limit + 1;
    if (a.size() > b.size()) std::swap(a, b);  // one row of the shorter one's length
    // After round j, row[i] is the distance between the first i characters of `a` and the first j
    // of `b`; `diagonal` saves the previous round's row[i - 1], which the loop has already
    // overwritten.
    std::vector<std::size_t> row(a.size() + 1);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
        std::size_t diagonal = row[0];
        row[0] = j;
        std::size_t rowBest = row[0];
        for (std::size_t i = 1; i <= a.size(); ++i) {
            const std::size_t substitution =
                diagonal + (lowerAscii(a[i - 1]) == lowerAscii(b[j - 1]) ? 0 : 1);
            diagonal = row[i];
            row[i] = std::min({substitution, row[i] + 1, row[i - 1] + 1});
            rowBest = std::min(rowBest, row[i]);
        }
        if (rowBest > limit) return limit + 1;  // every path through this row costs more
    }
    return std::min(row[a.size()], limit + 1);
}

ClosestNames::ClosestNames(std::string_view wanted, std::size_t keep)
    : wanted_(wanted), keep_(keep), limit_(allowedEdits(wanted)) {}

void ClosestNames::consider(std::string_view candidate) {
    if (keep_ == 0) return;
    const std::size_t distance = editDistanceIgnoringCase(wanted_, candidate, limit_);
    if (distance > limit_) return;
    if (kept_.size() == keep_ && distance >= kept_.back().distance) return;
    // A name the table lists twice (or in another case, the same name to the PLC) is one name.
    const bool known = std::any_of(kept_.begin(), kept_.end(), [&](const Kept& kept) {
        return ads::equalIgnoringAsciiCase(kept.name, candidate);
    });
    if (known) return;
    // upper_bound places a tie after its equals: with 1, 2, 2 kept, a new 1 goes second and
    // pop_back drops the last 2.
    const auto at =
        std::upper_bound(kept_.begin(), kept_.end(), distance,
                         [](std::size_t value, const Kept& kept) { return value < kept.distance; });
    kept_.insert(at, Kept{distance, std::string(candidate)});
    if (kept_.size() > keep_) kept_.pop_back();
}

std::vector<std::string> ClosestNames::names() const {
    std::vector<std::string> out;
    out.reserve(kept_.size());
    for (const Kept& kept : kept_) out.push_back(kept.name);
    return out;
}

}  // namespace tarsen::detail
