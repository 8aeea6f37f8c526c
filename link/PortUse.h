// How a reader of the PLC beside the link reaches it: through a router client of its own, or
// through the link's.
//   - Own: its own client (a second connection and AMS port on the same router); it opens and
//     closes that port itself and reads while the link is closed too.
//   - Shared: the link's client, whose port the link opens and closes; it reads only while the
//     link is open. The way for the direct link to a PLC, whose router keeps one connection per
//     sender NetId.
#pragma once

namespace tarsen {

enum class PortUse { Own, Shared };

}  // namespace tarsen
