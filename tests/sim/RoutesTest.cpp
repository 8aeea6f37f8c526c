/*
 * Checks the two halves of route handling: turning text into a route and back, and judging a
 * sender against a list of routes. The second test builds its routes by hand, so it doesn't depend
 * on the parser. Both work on plain values, with no server or socket.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "sim/Routes.h"

namespace tarsen::sim {
namespace {

TEST(Routes, ParseNetIdAtAnAddressOrAnyAndNothingElse) {
    const auto exact = parseRoute("10.1.2.3.1.1@127.0.0.1");
    ASSERT_TRUE(exact);
    EXPECT_EQ(formatNetId(exact->netId), "10.1.2.3.1.1");
    EXPECT_EQ(exact->address, (Ipv4Address{127, 0, 0, 1}));
    // `*` gives a route with an empty address, which fits a sender at any address. 255 is the top
    // of a NetId part's range; 256 is among the bad texts below.
    const auto any = parseRoute("255.0.0.0.1.255@*");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->netId.b[0], 255);
    EXPECT_EQ(any->netId.b[5], 255);
    EXPECT_FALSE(any->address);
    EXPECT_EQ(formatRoute(*exact), "10.1.2.3.1.1@127.0.0.1");
    EXPECT_EQ(formatRoute(*any), "255.0.0.0.1.255@*");

    // The parser must take the whole text: six NetId parts, one `@`, then `*` or four address
    // parts. A stray space, a sign, an empty part or a host name fails it.
    for (std::string_view bad :
         {"", "@", "10.1.2.3.1.1", "10.1.2.3.1.1@", "@127.0.0.1", "10.1.2.3.1@127.0.0.1",
          "10.1.2.3.1.1.1@127.0.0.1", "10.1.2.3.1.256@127.0.0.1", "10.1.2.3.1.1@127.0.0",
          "10.1.2.3.1.1@127.0.0.1.1", "10.1.2.3.1.1@localhost", "10.1.2.3.1.1@127.0.0.1 ",
          " 10.1.2.3.1.1@*", "10.1.2.3.1.-1@*", "10.1.2.3.1.+1@*", "10..2.3.1.1@*",
          "10.1.2.3.1.1@**", "10.1.2.3.1.1@127.0.0.1@*", "10.1.2.3.1.1@::1"})
        EXPECT_FALSE(parseRoute(bad)) << "'" << bad << "'";
}

TEST(Routes, ServeASenderOnlyByARouteForItsNetIdAndAddress) {
    const ads::AmsNetId host{{10, 1, 2, 3, 1, 1}};
    const ads::AmsNetId other{{10, 1, 2, 4, 1, 1}};
    const Ipv4Address loopback{127, 0, 0, 1};
    const Ipv4Address elsewhere{127, 0, 0, 2};
    const std::vector<Route> exact{{host, loopback}};
    const std::vector<Route> twoAddresses{{host, elsewhere}, {host, loopback}};
    const std::vector<Route> any{{host, std::nullopt}};
    struct Case {
        const char* what;
        std::vector<Route> routes;
        ads::AmsNetId sender;
        std::optional<Ipv4Address> from;
        RouteCheck expected;
    };
    // The NetId is judged before the address: `other` at loopback gives NoRoute, while `host` at
    // the wrong address gives WrongAddress. An unknown address passes only where the route takes
    // any address.
    for (const Case& c : {
             Case{"no routes: any sender", {}, other, std::nullopt, RouteCheck::Served},
             Case{"its route and address", exact, host, loopback, RouteCheck::Served},
             Case{"the second of two routes", twoAddresses, host, loopback, RouteCheck::Served},
             Case{"a route for any address", any, host, elsewhere, RouteCheck::Served},
             Case{"any address, address unknown", any, host, std::nullopt, RouteCheck::Served},
             Case{"another NetId", exact, other, loopback, RouteCheck::NoRoute},
             Case{"another address", exact, host, elsewhere, RouteCheck::WrongAddress},
             Case{"address unknown", exact, host, std::nullopt, RouteCheck::WrongAddress},
         })
        EXPECT_EQ(checkRoute(c.routes, c.sender, c.from), c.expected) << c.what;
}

}  // namespace
}  // namespace tarsen::sim
