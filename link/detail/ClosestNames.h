// The few names of a list that come closest to a wanted one, for a name the PLC program does not
// have: by edit distance (insertions, deletions and substitutions of single characters), with
// ASCII letters compared ignoring case, as the PLC compares symbol names. A name counts as close
// when the edits are at most a third of the wanted name's own part, after its last dot (and at
// least 2): the list's name before it (GVL_VISU.) is long and the same for most candidates, and
// counting it would let a short name of the same list pass for a rename (gnMode for gbMoveY_BW).
//
// The candidates go by one at a time (a PLC's symbol table holds thousands), so nothing grows
// with the list but the few names kept. A candidate whose length differs from the wanted name's
// by more than the allowed distance is dismissed at once, so the work per candidate is bounded by
// the wanted name's length, squared, however long the names in the list are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarsen::detail {

// The edit distance of `a` and `b`, ignoring ASCII case, or `limit + 1` once it is known to be
// above `limit`.
std::size_t editDistanceIgnoringCase(std::string_view a, std::string_view b, std::size_t limit);

class ClosestNames {
  public:
    explicit ClosestNames(std::string_view wanted, std::size_t keep = 3);

    // Keeps `candidate` when it is close and closer than one kept (a tie keeps the first), and
    // not one kept already (ignoring case): a table that lists a name twice names it once.
    void consider(std::string_view candidate);
    // The names kept, closest first.
    std::vector<std::string> names() const;

  private:
    struct Kept {
        std::size_t distance;
        std::string name;
    };
    std::string wanted_;
    std::size_t keep_;
    std::size_t limit_;
    std::vector<Kept> kept_;
};

}  // namespace tarsen::detail
